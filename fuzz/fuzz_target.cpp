// libFuzzer entry point: one input of the target this binary is built for
// (NIMBROOK_FUZZ_TARGET), run in process and checked; a broken check aborts,
// which libFuzzer reports and keeps as a crash input.
#include "support/fuzz_cases.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static nimbrook_test::fuzz_target target;
    static const bool named = nimbrook_test::fuzz_target_named(NIMBROOK_FUZZ_TARGET, &target);
    if (!named) std::abort();
    const nimbrook_test::fuzz_outcome o = nimbrook_test::run_fuzz_input(target, data, size);
    if (!o.broken.empty()) {
        std::fprintf(stderr, "nimbrook check failed: %s\n", o.broken.c_str());
        std::abort();
    }
    return 0;
}
