// libFuzzer entry point: one input of the target this binary is built for
// (NIMBROOK_FUZZ_TARGET), run in process and checked; a broken check aborts,
// which libFuzzer reports and keeps as a crash input.
//
// A run that ends through fatal leaves behind what it had allocated (a dry-run
// buffer, a stream's buffer), as the program leaves it to the process exit. The
// harness plays the process exit: every block allocated during an input that
// saw a fatal ending and still live after it is released. Caches that live for
// the whole process (the chunk buffer, the harness's own streams) are taken by
// warm-up runs before any input, so that none of them is first allocated, and
// then released, during one. Inputs whose runs all completed are leak-checked
// by LeakSanitizer as usual.
#include "base/harness.h"
#include "support/fuzz_cases.h"
#include "support/inprocess.h"

#include <sanitizer/allocator_interface.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

namespace
{

constexpr size_t most_tracked = 8192;
void *tracked[most_tracked]; // blocks this input allocated that are still live
size_t tracked_count;
bool tracking;
// Only the thread that runs the inputs is tracked: libFuzzer's own threads and
// the compressor's worker threads allocate and free on their own, and the
// list is not shared between threads.
pthread_t input_thread;

void note_malloc(const volatile void *p, size_t)
{
    if (tracking && pthread_equal(pthread_self(), input_thread) && p != nullptr &&
        tracked_count < most_tracked)
        tracked[tracked_count++] = const_cast<void *>(p);
}

void note_free(const volatile void *p)
{
    if (!tracking || !pthread_equal(pthread_self(), input_thread)) return;
    for (size_t i = tracked_count; i-- > 0;) {
        if (tracked[i] == p) {
            tracked[i] = tracked[--tracked_count];
            return;
        }
    }
}

nimbrook_test::fuzz_target this_target()
{
    nimbrook_test::fuzz_target target;
    if (!nimbrook_test::fuzz_target_named(NIMBROOK_FUZZ_TARGET, &target)) std::abort();
    return target;
}

// Runs the input; fills what broke (empty when all checks held) into a buffer
// that is not on the heap, so that nothing of the input's outlives this call.
void run_one(const uint8_t *data, size_t size, char *broken, size_t room)
{
    static const nimbrook_test::fuzz_target target = this_target();
    const nimbrook_test::fuzz_outcome o = nimbrook_test::run_fuzz_input(target, data, size);
    std::snprintf(broken, room, "%s", o.broken.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The -p coder on the calling thread alone: a thread's own blocks belong to
    // the C library, which the release after a fatal ending must not touch.
    nimbrook::keyed_threads = 1;
    // Warm-up: hide and extract in a 16-bit WAV and a colour-mapped bitmap, once
    // under -p, and
    // a run that ends in fatal (its message goes through the harness's stream).
    static const uint8_t warm_ups[][10] = {
        {3, 1, 40, 9, 200, 0, 1, 2, 3, 4},  // round trip, WAV 16-bit mono
        {10, 1, 40, 9, 200, 0, 1, 2, 3, 4}, // round trip, colour-mapped bitmap
        {3, 1, 40, 9, 200, 1, 1, 2, 3, 4},  // round trip under -p
        {2, 1, 40, 9, 255, 0, 1, 2, 3, 4},  // past capacity: status 8
    };
    char broken[512];
    for (const auto &w : warm_ups) {
        const nimbrook_test::fuzz_outcome o =
            nimbrook_test::run_fuzz_input(nimbrook_test::fuzz_target::roundtrip, w, sizeof w);
        if (!o.broken.empty()) std::fprintf(stderr, "warm-up: %s\n", o.broken.c_str());
    }
    run_one(nullptr, 0, broken, sizeof broken);
    __sanitizer_install_malloc_and_free_hooks(note_malloc, note_free);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static char broken[512];
    const long fatal_before = nimbrook_test::fatal_endings();
    tracked_count = 0;
    input_thread = pthread_self();
    tracking = true;
    run_one(data, size, broken, sizeof broken);
    tracking = false;
    if (nimbrook_test::fatal_endings() != fatal_before)
        for (size_t i = 0; i < tracked_count; ++i)
            std::free(tracked[i]);
    tracked_count = 0;
    if (broken[0] != '\0') {
        std::fprintf(stderr, "nimbrook check failed: %s\n", broken);
        std::abort();
    }
    return 0;
}
