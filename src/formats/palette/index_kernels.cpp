// The palette's index kernels: eight pixels at a time, their table positions
// from the group's carry pattern (engine/group_spreader.h) and the stream's
// bits, one bit deposit each. No state.
#include "formats/palette/index_kernels.h"
#include "base/state.h"
#include "engine/group_spreader.h"
#include "engine/spread.h"

namespace nimbrook
{

int32_t index_groups_fit()
{
    if (!bit_groups_on) return 0;
    const int32_t one_bit = spread_base == 0 || (spread_base == 1 && spread_step == 0);
    return one_bit && spread_step >= 0 && spread_slots <= group_max_slots;
}

#ifdef NIMBROOK_BIT_GROUPS

// Eight samples of a carrier with at most one bit per sample, as positions
// row * 256 + sample in a table of three rows: row 0 for a sample that carries
// no bit, 1 + its bit for one that carries. all: every sample carries one bit
// (spread_base 1, spread_step 0), and the spreader stays where it is. Steps
// acc and pos past the group.
__attribute__((target("avx2,bmi,bmi2,popcnt"), always_inline)) static inline __m128i
index_rows(const group_spreader &g, int32_t all, int64_t &acc, const uint8_t *samples,
           const uint8_t *stream, int64_t &pos)
{
    const uint64_t bytes = 0x0101010101010101u;
    const uint32_t bits = static_cast<uint32_t>(load_word(stream + (pos >> 3)) >> (pos & 7));
    uint64_t rows;
    if (all) {
        rows = bytes + _pdep_u64(bits & 0xFFu, bytes);
        pos += 8;
    } else {
        const uint32_t carry = carry_pattern(g, acc);
        acc = next_group_acc(g, acc);
        rows = _pdep_u64(carry, bytes) + _pdep_u64(_pdep_u32(bits, carry), bytes);
        pos += __builtin_popcount(carry);
    }
    const __m128i row16 = _mm_cvtepu8_epi16(_mm_cvtsi64_si128(static_cast<int64_t>(rows)));
    const __m128i s16 =
        _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(samples)));
    return _mm_add_epi16(_mm_slli_epi16(row16, 8), s16);
}

// One sample outside the groups: its table position, stepping acc and pos.
static inline uint32_t single_row(int64_t &acc, uint8_t sample, const uint8_t *stream, int64_t &pos)
{
    const uint32_t c = single_bits(acc) != 0;
    const uint32_t bit = c & static_cast<uint32_t>(load_word(stream + (pos >> 3)) >> (pos & 7));
    pos += c;
    return (c + bit) << 8 | sample;
}

__attribute__((target("avx2,bmi,bmi2,popcnt"), always_inline)) static inline int64_t
tally_rows(int32_t all, const uint8_t *samples, int32_t count, const uint8_t *stream, int64_t pos,
           index_counts *counts)
{
    const group_spreader g = make_spreader();
    alignas(16) uint16_t where[8];
    int64_t acc = spread_acc;
    int32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        _mm_store_si128(reinterpret_cast<__m128i *>(where),
                        index_rows(g, all, acc, samples + i, stream, pos));
        // One table per place in the group: a run of one colour makes eight
        // chains of additions, not one.
        for (int32_t k = 0; k < 8; ++k)
            ++counts[k][where[k]];
    }
    for (; i < count; ++i)
        ++counts[0][single_row(acc, samples[i], stream, pos)];
    spread_acc = acc;
    return pos;
}

__attribute__((target("avx2,bmi,bmi2,popcnt"))) int64_t
tally_index_groups(const uint8_t *samples, int32_t count, const uint8_t *stream, int64_t pos,
                   index_counts *counts)
{
    if (spread_base != 0) return tally_rows(1, samples, count, stream, pos, counts);
    return tally_rows(0, samples, count, stream, pos, counts);
}

__attribute__((target("avx2,bmi,bmi2,popcnt"), always_inline)) static inline int64_t
switch_rows(int32_t all, uint8_t *samples, int32_t count, const uint8_t *stream, int64_t pos,
            const index_switches *table)
{
    const group_spreader g = make_spreader();
    const uint8_t *flat = table[0];
    alignas(16) uint16_t where[8];
    int64_t acc = spread_acc;
    int32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        uint8_t *s = samples + i;
        _mm_store_si128(reinterpret_cast<__m128i *>(where),
                        index_rows(g, all, acc, s, stream, pos));
        for (int32_t k = 0; k < 8; ++k)
            s[k] = flat[where[k]];
    }
    for (; i < count; ++i)
        samples[i] = flat[single_row(acc, samples[i], stream, pos)];
    spread_acc = acc;
    return pos;
}

__attribute__((target("avx2,bmi,bmi2,popcnt"))) int64_t
switch_index_groups(uint8_t *samples, int32_t count, const uint8_t *stream, int64_t pos,
                    const index_switches *table)
{
    if (spread_base != 0) return switch_rows(1, samples, count, stream, pos, table);
    return switch_rows(0, samples, count, stream, pos, table);
}

#else

// Never called where bit_groups_available() is 0.
int64_t tally_index_groups(const uint8_t *, int32_t, const uint8_t *, int64_t pos, index_counts *)
{
    return pos;
}

int64_t switch_index_groups(uint8_t *, int32_t, const uint8_t *, int64_t pos,
                            const index_switches *)
{
    return pos;
}

#endif

} // namespace nimbrook
