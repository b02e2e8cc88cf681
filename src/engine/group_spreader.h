// The pieces every group kernel shares: word loads and stores, and the
// spreader of a run of eight-sample groups. After sample k of a group the
// spreader's remainder is (acc + k * step) mod slots, and that sample carries
// base + 1 bits exactly when the remainder is below step (the addition
// wrapped); so the eight bit counts follow from the group's starting remainder
// alone. Only on x86-64 (NIMBROOK_BIT_GROUPS): elsewhere the kernels are never
// called (bit_groups_available is 0).
#pragma once

#include "base/state.h"
#include "engine/spread.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define NIMBROOK_BIT_GROUPS 1
#endif

namespace nimbrook
{

#ifdef NIMBROOK_BIT_GROUPS

inline uint64_t load_word(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store_word(uint8_t *p, uint64_t v)
{
    std::memcpy(p, &v, sizeof v);
}

// The spreader of a run of groups: remainders after each sample of a group.
struct group_spreader {
    __m256i offsets; // k * step mod slots, k = 1..8
    __m256i slots;
    __m256i below_slots; // slots - 1
    __m256i step;
    int64_t group_step; // 8 * step mod slots
};

__attribute__((target("avx2"))) inline group_spreader make_spreader()
{
    int32_t off[8];
    for (int64_t k = 1; k <= 8; ++k)
        off[k - 1] = static_cast<int32_t>(k * spread_step % spread_slots);
    group_spreader g;
    g.offsets = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(off));
    g.slots = _mm256_set1_epi32(static_cast<int32_t>(spread_slots));
    g.below_slots = _mm256_set1_epi32(static_cast<int32_t>(spread_slots - 1));
    g.step = _mm256_set1_epi32(static_cast<int32_t>(spread_step));
    g.group_step = 8 * spread_step % spread_slots;
    return g;
}

// Bit k of the result: sample k of the group carries base + 1 bits.
__attribute__((target("avx2"))) inline uint32_t carry_pattern(const group_spreader &g, int64_t acc)
{
    const __m256i d = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(acc)), g.offsets);
    const __m256i wrapped = _mm256_cmpgt_epi32(d, g.below_slots);
    const __m256i rem = _mm256_sub_epi32(d, _mm256_and_si256(wrapped, g.slots));
    const __m256i carry = _mm256_cmpgt_epi32(g.step, rem);
    return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(carry)));
}

inline int64_t next_group_acc(const group_spreader &g, int64_t acc)
{
    acc += g.group_step;
    return acc >= spread_slots ? acc - spread_slots : acc;
}

// One sample outside the groups: the spreader stepped as spread_next does.
inline int32_t single_bits(int64_t &acc)
{
    return spread_advance(acc);
}

#endif

} // namespace nimbrook
