// The group kernels of plain samples. The spreader of a group
// (group_spreader.h) gives the eight bit counts at once; a per-pattern table
// then gives the mask of the bits carried, and one bit deposit (hiding) or
// gather (extracting) moves them all. The statics
// match_rep and match_mask are scratch of one matching deposit.
#include "engine/bit_groups.h"
#include "base/random.h"
#include "base/state.h"
#include "engine/group_spreader.h"
#include "engine/match.h"
#include "engine/spread.h"

#include <cstring>

namespace nimbrook
{

#ifdef NIMBROOK_BIT_GROUPS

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

// Matching runs after the deposit, over the whole piece: the deposit leaves the
// samples as they were and writes the deposited bits, and the mask of the bits
// each sample carries, aside; this pass moves every sample from its old value
// to the nearest one with the deposited low bits (match_value), 32 bytes at a
// time. The ties of a step take their coins from random_take in sample order,
// as the sample-by-sample loop does. A 16-bit sample's entry in match_rep holds
// both: its bits in the low byte, their mask in the high one; 8-bit samples
// keep the masks in match_mask.
static uint8_t match_rep[2 * group_match_max + 64];  // deposited bits (and masks)
static uint8_t match_mask[2 * group_match_max + 64]; // per 8-bit sample: the low bits it carries

// The pool after drawing bits coins through random_refill, and the coins. By
// value, so that the pool of the matching loop never needs an address and
// stays in registers.
struct coin_refill {
    uint64_t pool;
    int32_t count;
    uint32_t bits;
};

__attribute__((noinline, cold)) static coin_refill refill_coins(uint64_t pool, int32_t count,
                                                                int32_t bits)
{
    const uint32_t r = random_refill(pool, count, bits);
    return {pool, count, r};
}

// The coins of the lanes set in lanes, deposited there in lane order.
__attribute__((target("bmi2,popcnt"), always_inline)) static inline uint32_t
draw_coins(uint32_t lanes, uint64_t &pool, int32_t &pool_count)
{
    const int32_t k = __builtin_popcount(lanes);
    if (__builtin_expect(pool_count >= k, 1)) {
        const uint32_t coins = _pdep_u32(static_cast<uint32_t>(pool), lanes);
        pool >>= k;
        pool_count -= k;
        return coins;
    }
    const coin_refill r = refill_coins(pool, pool_count, k);
    pool = r.pool;
    pool_count = r.count;
    return _pdep_u32(r.bits, lanes);
}

// Each lane of a tie (bit k of ties for byte k) draws a coin; the result is all
// ones in the bytes whose coin is 0 (the tie goes down).
__attribute__((target("avx2,bmi2,popcnt"), always_inline)) static inline __m256i
coins_down(uint32_t ties, uint64_t &pool, int32_t &pool_count)
{
    const uint32_t coins = draw_coins(ties, pool, pool_count);
    // Byte k takes bit k % 8 of byte k / 8 of the coins.
    const __m256i spread =
        _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int32_t>(coins)),
                            _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2,
                                             2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
    const __m256i bit = _mm256_set1_epi64x(static_cast<int64_t>(0x8040201008040201u));
    return _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), _mm256_setzero_si256());
}

// Thirty-two 8-bit samples: old values, deposited values, carried-bit masks.
__attribute__((target("avx2,bmi2,popcnt"), always_inline)) static inline __m256i
match32x8(__m256i old, __m256i rep, __m256i mask, uint64_t &pool, int32_t &pool_count)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ones = _mm256_set1_epi8(-1);
    const __m256i full = _mm256_sub_epi8(mask, ones);
    const __m256i half =
        _mm256_sub_epi8(mask, _mm256_and_si256(_mm256_srli_epi16(mask, 1), _mm256_set1_epi8(0x7F)));
    const __m256i d = _mm256_and_si256(_mm256_sub_epi8(rep, old), mask);
    const __m256i up = _mm256_add_epi8(old, d);
    const __m256i down = _mm256_sub_epi8(up, full);
    // up leaves the range when the addition wraps; down when up is below 2^q.
    const __m256i up_out = _mm256_xor_si256(_mm256_cmpeq_epi8(_mm256_adds_epu8(old, d), up), ones);
    const __m256i down_out = _mm256_andnot_si256(
        up_out, _mm256_xor_si256(_mm256_cmpeq_epi8(_mm256_subs_epu8(full, up), zero), ones));
    const __m256i tie = _mm256_andnot_si256(_mm256_cmpeq_epi8(d, zero), _mm256_cmpeq_epi8(d, half));
    const uint32_t ties = static_cast<uint32_t>(_mm256_movemask_epi8(tie));
    __m256i prefer_down = _mm256_cmpgt_epi8(d, half);
    if (ties != 0)
        prefer_down =
            _mm256_or_si256(prefer_down, _mm256_and_si256(tie, coins_down(ties, pool, pool_count)));
    const __m256i go_down =
        _mm256_blendv_epi8(up_out, _mm256_andnot_si256(down_out, prefer_down), prefer_down);
    return _mm256_blendv_epi8(up, down, go_down);
}

// Sixteen 16-bit samples, two's complement. With full = 2^q and half = 2^(q-1)
// (1 for q = 0, where d is always 0, so that no lane of q = 0 ties), a sample
// moves by delta = d or d - full; where old + delta leaves the range the sum
// saturates, and the sample takes the other candidate, full further inwards.
__attribute__((target("avx2,bmi2,popcnt"), always_inline)) static inline __m256i
match16x16(__m256i old, __m256i rep, __m256i mask, uint64_t &pool, int32_t &pool_count)
{
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i full = _mm256_add_epi16(mask, one);
    const __m256i half = _mm256_avg_epu16(mask, one);
    const __m256i d = _mm256_and_si256(_mm256_sub_epi16(rep, old), mask);
    // Both bytes of a tie lane are set in ties; a coin per lane, in order.
    const uint32_t ties =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(d, half))) & 0x55555555u;
    const uint32_t coins = draw_coins(ties, pool, pool_count);
    // All ones in the lanes whose coin bit is 0: a tie whose coin says down,
    // and every lane without a tie. There d + 1 > half holds exactly where
    // d > half does, so one comparison gives the side of every lane.
    const __m256i coin_zero = _mm256_cmpeq_epi16(
        _mm256_and_si256(_mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int32_t>(coins)),
                                             _mm256_setr_epi8(0, -1, 0, -1, 0, -1, 0, -1, 1, -1, 1,
                                                              -1, 1, -1, 1, -1, 2, -1, 2, -1, 2, -1,
                                                              2, -1, 3, -1, 3, -1, 3, -1, 3, -1)),
                         _mm256_setr_epi16(0x01, 0x04, 0x10, 0x40, 0x01, 0x04, 0x10, 0x40, 0x01,
                                           0x04, 0x10, 0x40, 0x01, 0x04, 0x10, 0x40)),
        _mm256_setzero_si256());
    const __m256i go_down = _mm256_cmpgt_epi16(_mm256_sub_epi16(d, coin_zero), half);
    const __m256i delta = _mm256_sub_epi16(d, _mm256_and_si256(full, go_down));
    const __m256i sum = _mm256_add_epi16(old, delta);
    const __m256i inside = _mm256_cmpeq_epi16(_mm256_adds_epi16(old, delta), sum);
    // Outside: back by full against the direction of delta.
    return _mm256_sub_epi16(sum, _mm256_andnot_si256(inside, _mm256_sign_epi16(full, delta)));
}

__attribute__((target("avx2,bmi,bmi2,popcnt"))) static void
match_piece(uint8_t *samples, int32_t count, int32_t width)
{
    // The coin pool stays in registers: stores to the samples could alias it.
    uint64_t pool = random_pool;
    int32_t pool_count = random_pool_count;
    int32_t i = 0;
    if (width == 1) {
        for (; i + 32 <= count; i += 32) {
            const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(samples + i));
            const __m256i rep =
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(match_rep + i));
            const __m256i mask =
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(match_mask + i));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(samples + i),
                                match32x8(old, rep, mask, pool, pool_count));
        }
    } else {
        for (; i + 16 <= count; i += 16) {
            const size_t at = 2 * static_cast<size_t>(i);
            const __m256i old = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(samples + at));
            // Subtracting old leaves the mask in the high byte out of d.
            const __m256i rep =
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(match_rep + at));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(samples + at),
                                match16x16(old, rep, _mm256_srli_epi16(rep, 8), pool, pool_count));
        }
    }
    random_pool = pool;
    random_pool_count = pool_count;
    for (; i < count; ++i) {
        const size_t at = static_cast<size_t>(width) * static_cast<size_t>(i);
        const uint8_t mask = width == 1 ? match_mask[at] : match_rep[at + 1];
        match_sample(samples + at, width, match_rep[at] & mask, __builtin_popcount(mask));
    }
}

template <embed_mode Mode>
__attribute__((target("avx2,bmi,bmi2,popcnt"), always_inline)) static inline int64_t
deposit_rows(uint8_t *samples, int32_t count, int32_t width, const uint8_t *stream, int64_t pos)
{
    constexpr int32_t match = Mode == embed_match;
    const group_spreader g = make_spreader();
    uint64_t masks[16];
    make_masks(width, masks);
    // Matching 16-bit samples: the masks moved to the high bytes.
    uint64_t tags[16];
    if constexpr (match)
        for (int32_t p = 0; p < 16; ++p)
            tags[p] = masks[p] << 8;
    const int32_t base_bits = static_cast<int32_t>(4 * spread_base);
    // Matching: the deposit goes to match_rep, the samples stay for match_piece.
    uint8_t *const out = match ? match_rep : samples;
    int64_t acc = spread_acc;
    int32_t i = 0;
    if (width == 1) {
        for (; i + 8 <= count; i += 8) {
            const uint32_t pat = carry_pattern(g, acc);
            acc = next_group_acc(g, acc);
            const uint64_t m = masks[pat & 15u] | masks[pat >> 4] << 32;
            const uint64_t bits = load_word(stream + (pos >> 3)) >> (pos & 7);
            pos += 2 * base_bits + __builtin_popcount(pat);
            store_word(out + i, (load_word(samples + i) & ~m) | _pdep_u64(bits, m));
            if constexpr (match) store_word(match_mask + i, m);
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
            if constexpr (match) {
                store_word(out + 2 * i, _pdep_u64(bits, m0) | tags[pat & 15u]);
                store_word(out + 2 * i + 8, _pdep_u64(bits >> n0, m1) | tags[pat >> 4]);
            } else {
                const uint8_t *s = samples + 2 * i;
                store_word(out + 2 * i, (load_word(s) & ~m0) | _pdep_u64(bits, m0));
                store_word(out + 2 * i + 8, (load_word(s + 8) & ~m1) | _pdep_u64(bits >> n0, m1));
            }
        }
    }
    for (; i < count; ++i) {
        const int32_t q = single_bits(acc);
        const uint32_t mask = (1u << q) - 1u;
        const uint32_t bits = static_cast<uint32_t>(load_word(stream + (pos >> 3)) >> (pos & 7));
        pos += q;
        out[width * i] = static_cast<uint8_t>((samples[width * i] & ~mask) | (bits & mask));
        if constexpr (match) {
            if (width == 1)
                match_mask[i] = static_cast<uint8_t>(mask);
            else
                match_rep[2 * i + 1] = static_cast<uint8_t>(mask);
        }
    }
    spread_acc = acc;
    if constexpr (match) match_piece(samples, count, width);
    return pos;
}

__attribute__((target("avx2,bmi,bmi2,popcnt"))) int64_t
deposit_groups(uint8_t *samples, int32_t count, int32_t width, const uint8_t *stream, int64_t pos)
{
    return deposit_rows<embed_replace>(samples, count, width, stream, pos);
}

__attribute__((target("avx2,bmi,bmi2,popcnt"))) int64_t
deposit_match_groups(uint8_t *samples, int32_t count, int32_t width, const uint8_t *stream,
                     int64_t pos)
{
    return deposit_rows<embed_match>(samples, count, width, stream, pos);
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

#else

// Never called where bit_groups_available() is 0.
int64_t deposit_groups(uint8_t *, int32_t, int32_t, const uint8_t *, int64_t pos)
{
    return pos;
}

int64_t deposit_match_groups(uint8_t *, int32_t, int32_t, const uint8_t *, int64_t pos)
{
    return pos;
}

int32_t gather_groups(const uint8_t *, int32_t, int32_t, uint8_t *, uint64_t *, int32_t *)
{
    return 0;
}

#endif

} // namespace nimbrook
