// Processor feature checks. Holds no state.
#include "base/cpu.h"

namespace nimbrook
{

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

int32_t bit_groups_available()
{
    __builtin_cpu_init();
    // The first two Zen generations run the bit deposit in microcode, far
    // slower than the sample-by-sample loops.
    if (__builtin_cpu_is("znver1") || __builtin_cpu_is("znver2")) return 0;
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") &&
                   __builtin_cpu_supports("popcnt")
               ? 1
               : 0;
}

#else

int32_t bit_groups_available()
{
    return 0;
}

#endif

} // namespace nimbrook
