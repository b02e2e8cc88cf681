// libFuzzer entry point: one input of the target this binary is built for
// (NIMBROOK_FUZZ_TARGET), run in process and checked; a broken check aborts,
// which libFuzzer reports and keeps as a crash input.
//
// A run that ends through fatal leaves behind what it had allocated, as the
// program leaves it to the process exit (a dry-run buffer, a stream's buffer).
// Such memory is not a leak, so every block allocated during an input that saw a
// fatal ending and still live afterwards is handed to LeakSanitizer as ignored;
// inputs whose runs all completed are leak-checked in full.
#include "support/fuzz_cases.h"
#include "support/inprocess.h"

#include <sanitizer/allocator_interface.h>
#include <sanitizer/lsan_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr size_t most_tracked = 4096;
const volatile void *tracked[most_tracked]; // blocks live that this input allocated
size_t tracked_count;
bool tracking;

void note_malloc(const volatile void *p, size_t)
{
    if (tracking && p != nullptr && tracked_count < most_tracked) tracked[tracked_count++] = p;
}

void note_free(const volatile void *p)
{
    if (!tracking) return;
    for (size_t i = tracked_count; i-- > 0;) {
        if (tracked[i] == p) {
            tracked[i] = tracked[--tracked_count];
            return;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    __sanitizer_install_malloc_and_free_hooks(note_malloc, note_free);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static nimbrook_test::fuzz_target target;
    static const bool named = nimbrook_test::fuzz_target_named(NIMBROOK_FUZZ_TARGET, &target);
    if (!named) std::abort();
    const long fatal_before = nimbrook_test::fatal_endings();
    tracked_count = 0;
    tracking = true;
    const nimbrook_test::fuzz_outcome o = nimbrook_test::run_fuzz_input(target, data, size);
    tracking = false;
    if (nimbrook_test::fatal_endings() != fatal_before)
        for (size_t i = 0; i < tracked_count; ++i) __lsan_ignore_object(const_cast<const void *>(tracked[i]));
    if (!o.broken.empty()) {
        std::fprintf(stderr, "nimbrook check failed: %s\n", o.broken.c_str());
        std::abort();
    }
    return 0;
}
