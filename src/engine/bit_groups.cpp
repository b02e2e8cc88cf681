// The group kernels. After sample k of a group the spreader's remainder is
// (acc + k * step) mod slots, and that sample carries base + 1 bits exactly when
// the remainder is below step (the addition wrapped); so eight remainders, and
// the eight bit counts, follow from the group's starting remainder alone. A
// per-pattern table then gives the mask of the bits carried, and one bit
// deposit (hiding) or gather (extracting) moves them all.
#include "engine/bit_groups.h"
#include "base/state.h"

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define NIMBROOK_BIT_GROUPS 1
#endif

namespace nimbrook
{

#ifdef NIMBROOK_BIT_GROUPS

static inline uint64_t load_word(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

static inline void store_word(uint8_t *p, uint64_t v)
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

__attribute__((target("avx2"))) static group_spreader make_spreader()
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
__attribute__((target("avx2"))) static inline uint32_t carry_pattern(const group_spreader &g,
                                                                     int64_t acc)
{
    const __m256i d = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(acc)), g.offsets);
    const __m256i wrapped = _mm256_cmpgt_epi32(d, g.below_slots);
    const __m256i rem = _mm256_sub_epi32(d, _mm256_and_si256(wrapped, g.slots));
    const __m256i carry = _mm256_cmpgt_epi32(g.step, rem);
    return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(carry)));
}

static inline int64_t next_group_acc(const group_spreader &g, int64_t acc)
{
    acc += g.group_step;
    return acc >= spread_slots ? acc - spread_slots : acc;
}

// Masks of the bits carried by four samples for each carry pattern of four:
// 8-bit samples in consecutive bytes, 16-bit samples in the even bytes.
static void make_masks(int32_t width, uint64_t masks[16])
{
    const int64_t base = spread_base;
    for (uint32_t p = 0; p < 16; ++p) {
        uint64_t m = 0;
        for (uint32_t i = 0; i < 4; ++i) {
            const int64_t q = base + ((p >> i) & 1u);
            m |= ((uint64_t{1} << q) - 1) << (8u * static_cast<uint32_t>(width) * i);
        }
        masks[p] = m;
    }
}

// One sample outside the groups: the spreader stepped as spread_next does.
static inline int32_t single_bits(int64_t &acc)
{
    acc += spread_step;
    int32_t q = static_cast<int32_t>(spread_base);
    if (acc >= spread_slots) {
        acc -= spread_slots;
        ++q;
    }
    return q;
}

__attribute__((target("avx2,bmi,bmi2,popcnt"))) int64_t
deposit_groups(uint8_t *samples, int32_t count, int32_t width, const uint8_t *stream, int64_t pos)
{
    const group_spreader g = make_spreader();
    uint64_t masks[16];
    make_masks(width, masks);
    const int32_t base_bits = static_cast<int32_t>(4 * spread_base);
    int64_t acc = spread_acc;
    int32_t i = 0;
    if (width == 1) {
        for (; i + 8 <= count; i += 8) {
            const uint32_t pat = carry_pattern(g, acc);
            acc = next_group_acc(g, acc);
            const uint64_t m = masks[pat & 15u] | masks[pat >> 4] << 32;
            const uint64_t bits = load_word(stream + (pos >> 3)) >> (pos & 7);
            pos += 2 * base_bits + __builtin_popcount(pat);
            uint8_t *s = samples + i;
            store_word(s, (load_word(s) & ~m) | _pdep_u64(bits, m));
        }
    } else {
        for (; i + 8 <= count; i += 8) {
            const uint32_t pat = carry_pattern(g, acc);
            acc = next_group_acc(g, acc);
            const uint64_t m0 = masks[pat & 15u];
            const uint64_t m1 = masks[pat >> 4];
            const uint64_t bits = load_word(stream + (pos >> 3)) >> (pos & 7);
            const int32_t n0 = base_bits + __builtin_popcount(pat & 15u);
            pos += 2 * base_bits + __builtin_popcount(pat);
            uint8_t *s = samples + 2 * i;
            store_word(s, (load_word(s) & ~m0) | _pdep_u64(bits, m0));
            store_word(s + 8, (load_word(s + 8) & ~m1) | _pdep_u64(bits >> n0, m1));
        }
    }
    for (; i < count; ++i) {
        const int32_t q = single_bits(acc);
        const uint32_t mask = (1u << q) - 1u;
        const uint32_t bits = static_cast<uint32_t>(load_word(stream + (pos >> 3)) >> (pos & 7));
        pos += q;
        uint8_t &low = samples[width * i];
        low = static_cast<uint8_t>((low & ~mask) | (bits & mask));
    }
    spread_acc = acc;
    return pos;
}

// Appends n bits to the held bits and stores the completed bytes.
static inline void append_bits(uint64_t bits, int32_t n, uint64_t &held, int32_t &held_count,
                               uint8_t *out, int32_t &stored)
{
    held |= bits << held_count;
    held_count += n;
    store_word(out + stored, held);
    const int32_t whole = held_count >> 3;
    stored += whole;
    held >>= 8 * whole;
    held_count &= 7;
}

__attribute__((target("avx2,bmi,bmi2,popcnt"))) int32_t gather_groups(const uint8_t *samples,
                                                                      int32_t count, int32_t width,
                                                                      uint8_t *out, uint64_t *held,
                                                                      int32_t *held_count)
{
    const group_spreader g = make_spreader();
    uint64_t masks[16];
    make_masks(width, masks);
    const int32_t base_bits = static_cast<int32_t>(4 * spread_base);
    int64_t acc = spread_acc;
    uint64_t h = *held;
    int32_t hc = *held_count;
    int32_t stored = 0;
    int32_t i = 0;
    if (width == 1) {
        for (; i + 8 <= count; i += 8) {
            const uint32_t pat = carry_pattern(g, acc);
            acc = next_group_acc(g, acc);
            const uint64_t m = masks[pat & 15u] | masks[pat >> 4] << 32;
            const int32_t n = 2 * base_bits + __builtin_popcount(pat);
            append_bits(_pext_u64(load_word(samples + i), m), n, h, hc, out, stored);
        }
    } else {
        for (; i + 8 <= count; i += 8) {
            const uint32_t pat = carry_pattern(g, acc);
            acc = next_group_acc(g, acc);
            const uint64_t m0 = masks[pat & 15u];
            const uint64_t m1 = masks[pat >> 4];
            const int32_t n0 = base_bits + __builtin_popcount(pat & 15u);
            const int32_t n = 2 * base_bits + __builtin_popcount(pat);
            const uint8_t *s = samples + 2 * i;
            const uint64_t bits = _pext_u64(load_word(s), m0) | _pext_u64(load_word(s + 8), m1)
                                                                    << n0;
            append_bits(bits, n, h, hc, out, stored);
        }
    }
    for (; i < count; ++i) {
        const int32_t q = single_bits(acc);
        append_bits(samples[width * i] & ((1u << q) - 1u), q, h, hc, out, stored);
    }
    spread_acc = acc;
    *held = h;
    *held_count = hc;
    return stored;
}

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
           uint16_t (*counts)[3 * 256])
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
                   uint16_t (*counts)[3 * 256])
{
    if (spread_base != 0) return tally_rows(1, samples, count, stream, pos, counts);
    return tally_rows(0, samples, count, stream, pos, counts);
}

__attribute__((target("avx2,bmi,bmi2,popcnt"), always_inline)) static inline int64_t
switch_rows(int32_t all, uint8_t *samples, int32_t count, const uint8_t *stream, int64_t pos,
            const uint8_t (*table)[256])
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
                    const uint8_t (*table)[256])
{
    if (spread_base != 0) return switch_rows(1, samples, count, stream, pos, table);
    return switch_rows(0, samples, count, stream, pos, table);
}

#else

// Never called where bit_groups_available() is 0.
int64_t deposit_groups(uint8_t *, int32_t, int32_t, const uint8_t *, int64_t pos)
{
    return pos;
}

int32_t gather_groups(const uint8_t *, int32_t, int32_t, uint8_t *, uint64_t *, int32_t *)
{
    return 0;
}

int64_t tally_index_groups(const uint8_t *, int32_t, const uint8_t *, int64_t pos,
                           uint16_t (*)[3 * 256])
{
    return pos;
}

int64_t switch_index_groups(uint8_t *, int32_t, const uint8_t *, int64_t pos,
                            const uint8_t (*)[256])
{
    return pos;
}

#endif

} // namespace nimbrook
