// Syndrome-trellis coding. The parity-check matrix H has m rows and n columns:
// block j (message bit j) owns the columns start(j) .. start(j+1)-1, with
// start(j) = floor(j * n / m), and column k of a block holds submatrix column k
// in rows j .. j+stc_height-1 (rows past m - 1 fall away). The embedder walks
// the columns with one trellis state per value of the stc_height rows still
// open (bit 0 = row j); at the end of block j row j is complete and must equal
// message bit j, so only the states with that low bit survive, shifted down.
// Two walks: the quantised one (16-bit costs, every state in registers) codes
// the blocks, the exact one (float costs) takes the few whose 16-bit sums
// could overflow or whose cut costs matter, and is the reference for quality.
// Holds no state.
#include "engine/stc.h"

#include <cmath>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define NIMBROOK_STC_AVX2 1
#endif

namespace nimbrook
{

constexpr int32_t path_bytes = stc_states / 8; // one decision bit per state per element

// Submatrices of widths 1 .. stc_table_widths, column k of width w at
// stc_table[w - 1][k]; bit r of a column is row r. Chosen by the deterministic
// search of bench/stc_search.cpp (docs/stc.md): for each width, the best of 256
// candidates by the changes they need on equal-cost random covers.
static const uint8_t stc_table[stc_table_widths][stc_table_widths] = {
    {0x5F},
    {0x6D, 0x47},
    {0x6D, 0x43, 0x5F},
    {0x4F, 0x7B, 0x69, 0x53},
    {0x79, 0x7D, 0x57, 0x53, 0x4F},
    {0x75, 0x5F, 0x41, 0x7B, 0x6F, 0x49},
    {0x53, 0x4F, 0x75, 0x7D, 0x43, 0x5F, 0x6D},
    {0x4B, 0x67, 0x7B, 0x41, 0x6B, 0x5D, 0x4F, 0x75},
    {0x6B, 0x65, 0x6D, 0x53, 0x51, 0x7F, 0x47, 0x73, 0x49},
    {0x6D, 0x55, 0x47, 0x45, 0x4F, 0x61, 0x6B, 0x5B, 0x73, 0x79},
    {0x75, 0x73, 0x79, 0x5B, 0x5D, 0x57, 0x63, 0x4F, 0x45, 0x7D, 0x6F},
    {0x67, 0x43, 0x53, 0x7B, 0x7F, 0x59, 0x7D, 0x79, 0x75, 0x6F, 0x71, 0x57},
    {0x7D, 0x4F, 0x55, 0x65, 0x4B, 0x7F, 0x5B, 0x71, 0x5F, 0x69, 0x43, 0x57, 0x73},
    {0x43, 0x71, 0x6B, 0x75, 0x6D, 0x7F, 0x5B, 0x57, 0x5F, 0x79, 0x73, 0x69, 0x65, 0x49},
    {0x43, 0x45, 0x7D, 0x7F, 0x4F, 0x69, 0x6B, 0x5B, 0x5F, 0x75, 0x55, 0x77, 0x53, 0x59, 0x61},
    {0x71, 0x7B, 0x4D, 0x67, 0x57, 0x43, 0x5B, 0x47, 0x51, 0x45, 0x69, 0x65, 0x7F, 0x61, 0x55,
     0x5D},
    {0x51, 0x61, 0x5F, 0x73, 0x4F, 0x59, 0x75, 0x79, 0x7D, 0x55, 0x61, 0x47, 0x63, 0x53, 0x6F, 0x5B,
     0x4B},
    {0x6F, 0x41, 0x63, 0x51, 0x4F, 0x69, 0x4B, 0x5F, 0x53, 0x6B, 0x7D, 0x59, 0x55, 0x75, 0x7D, 0x79,
     0x73, 0x71},
    {0x59, 0x5F, 0x45, 0x67, 0x77, 0x7D, 0x6D, 0x69, 0x4B, 0x49, 0x47, 0x75, 0x4B, 0x5D, 0x61, 0x73,
     0x51, 0x6F, 0x5B},
    {0x7F, 0x55, 0x6F, 0x77, 0x71, 0x6D, 0x5F, 0x5B, 0x51, 0x65,
     0x43, 0x57, 0x4B, 0x61, 0x6F, 0x6B, 0x63, 0x5D, 0x4D, 0x73},
    {0x59, 0x67, 0x5F, 0x75, 0x77, 0x5D, 0x69, 0x45, 0x47, 0x4F, 0x55,
     0x77, 0x7D, 0x51, 0x6B, 0x71, 0x7B, 0x73, 0x4D, 0x43, 0x6F},
    {0x6F, 0x6B, 0x7D, 0x53, 0x55, 0x57, 0x5D, 0x41, 0x5D, 0x71, 0x77,
     0x49, 0x4F, 0x45, 0x67, 0x6D, 0x5F, 0x47, 0x65, 0x57, 0x7B, 0x4F},
    {0x69, 0x7D, 0x41, 0x6D, 0x5F, 0x6F, 0x75, 0x43, 0x49, 0x77, 0x71, 0x7F,
     0x7F, 0x59, 0x79, 0x51, 0x5D, 0x4F, 0x65, 0x63, 0x7B, 0x4D, 0x53},
    {0x49, 0x65, 0x69, 0x47, 0x63, 0x41, 0x4F, 0x53, 0x5B, 0x45, 0x5F, 0x51,
     0x7F, 0x55, 0x4B, 0x77, 0x6B, 0x5D, 0x7D, 0x7B, 0x51, 0x59, 0x63, 0x79},
    {0x5B, 0x53, 0x79, 0x43, 0x51, 0x7D, 0x77, 0x55, 0x65, 0x49, 0x7F, 0x4F, 0x6D,
     0x69, 0x7D, 0x6D, 0x6B, 0x57, 0x55, 0x73, 0x4D, 0x47, 0x41, 0x63, 0x79},
    {0x65, 0x4D, 0x5D, 0x73, 0x6B, 0x4B, 0x5F, 0x5B, 0x41, 0x7B, 0x55, 0x67, 0x6D,
     0x59, 0x5B, 0x71, 0x65, 0x6F, 0x79, 0x63, 0x43, 0x7D, 0x57, 0x53, 0x47, 0x77},
    {0x5F, 0x51, 0x79, 0x6B, 0x61, 0x71, 0x7B, 0x5D, 0x73, 0x4B, 0x57, 0x43, 0x43, 0x53,
     0x79, 0x4F, 0x6F, 0x43, 0x71, 0x75, 0x69, 0x5B, 0x63, 0x7D, 0x45, 0x67, 0x59},
    {0x63, 0x51, 0x51, 0x41, 0x7D, 0x73, 0x67, 0x41, 0x6F, 0x49, 0x69, 0x5B, 0x7F, 0x43,
     0x7B, 0x53, 0x71, 0x63, 0x5F, 0x79, 0x4F, 0x7F, 0x55, 0x6D, 0x65, 0x57, 0x61, 0x75},
    {0x73, 0x5F, 0x55, 0x51, 0x71, 0x77, 0x43, 0x5D, 0x5F, 0x47, 0x65, 0x63, 0x59, 0x45, 0x61,
     0x57, 0x67, 0x53, 0x73, 0x6D, 0x49, 0x7F, 0x6F, 0x49, 0x6B, 0x57, 0x79, 0x41, 0x75},
    {0x71, 0x7D, 0x4F, 0x6D, 0x55, 0x63, 0x41, 0x7B, 0x5B, 0x53, 0x6F, 0x79, 0x51, 0x41, 0x63,
     0x41, 0x5F, 0x7D, 0x4B, 0x7B, 0x49, 0x47, 0x7F, 0x7B, 0x45, 0x5D, 0x51, 0x77, 0x67, 0x69},
    {0x57, 0x67, 0x65, 0x71, 0x6D, 0x73, 0x4D, 0x59, 0x77, 0x43, 0x55, 0x79, 0x47, 0x77, 0x69, 0x75,
     0x4F, 0x6B, 0x71, 0x7B, 0x75, 0x69, 0x61, 0x47, 0x53, 0x41, 0x5F, 0x5D, 0x6B, 0x77, 0x7F},
    {0x51, 0x57, 0x73, 0x4B, 0x7F, 0x69, 0x41, 0x5B, 0x75, 0x43, 0x6B,
     0x53, 0x45, 0x41, 0x57, 0x5F, 0x6F, 0x6F, 0x7B, 0x53, 0x7D, 0x63,
     0x7F, 0x5D, 0x79, 0x5D, 0x47, 0x71, 0x7D, 0x77, 0x65, 0x63},
};

int64_t stc_width(int64_t n, int64_t m)
{
    return m <= 0 ? 0 : n / m + (n % m != 0 ? 1 : 0);
}

uint8_t stc_column(int64_t width, int64_t k)
{
    if (width <= stc_table_widths) return stc_table[width - 1][k];
    // Wider blocks: columns from a fixed hash of (width, k), with the top and
    // bottom rows always set.
    const uint64_t z = mix64(static_cast<uint64_t>(width) << 32 ^ static_cast<uint64_t>(k));
    return static_cast<uint8_t>((z >> 32 & (stc_states - 1)) | 1u | 1u << (stc_height - 1));
}

// Workspace, in this order from a 64-byte boundary: two rows of state costs
// (floats for the exact walk, 16-bit for the quantised one), the decisions
// (path_bytes per element), the quantised costs, the target syndrome, and
// last a generated submatrix (stc_embed writes it at the very end).
int64_t stc_workspace_bytes(int64_t n, int64_t m)
{
    (void)m;
    return 64 + 2 * stc_states * int64_t{sizeof(float)} + n * path_bytes +
           n * int64_t{sizeof(uint16_t)} + n + n;
}

int32_t stc_avx2_available()
{
#ifdef NIMBROOK_STC_AVX2
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? 1 : 0;
#else
    return 0;
#endif
}

int32_t stc_avx512_available()
{
#ifdef NIMBROOK_STC_AVX2
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw")
               ? 1
               : 0;
#else
    return 0;
#endif
}

// ---------------------------------------------------------------------------
// The exact walk: float state costs, parity 0 chosen on a tie. It codes the
// blocks whose quantised walk could overflow (see quantise), and is the
// reference the quantised walk is measured against.

// One block of the forward walk: count elements, element k with column
// columns[k], parity cover[k], cost cost[k] and its decisions at
// path + k * path_bytes, then the block's row closed with message bit `bit`.
// *a holds the state costs before and after, *b is scratch. Returns 0, or 1
// when no state is reachable at the end.
//
// Per element with column c, choosing parity 0 costs w0 and parity 1 costs w1
// (one of them 0): b[s] = min(a[s] + w0, a[s ^ c] + w1), the decision bit of s
// set when parity 1 is strictly cheaper. Closing the row: state t afterwards is
// state 2t + bit before, the states with the other low bit are dropped and the
// upper half starts unreachable; then the least cost is subtracted from all,
// so that the sums stay small and precise.
using block_fn = int32_t (*)(const uint8_t *columns, int64_t count, const uint8_t *cover,
                             const float *cost, uint8_t *path, float **a, float **b, uint32_t bit);

static int32_t block_portable(const uint8_t *columns, int64_t count, const uint8_t *cover,
                              const float *cost, uint8_t *path, float **a, float **b, uint32_t bit)
{
    float *x = *a, *y = *b;
    for (int64_t k = 0; k < count; ++k) {
        const uint32_t c = columns[k];
        const float w0 = cover[k] ? cost[k] : 0.0f;
        const float w1 = cover[k] ? 0.0f : cost[k];
        uint8_t *decisions = path + k * path_bytes;
        for (int32_t g = 0; g < path_bytes; ++g) {
            uint32_t bits = 0;
            for (int32_t l = 0; l < 8; ++l) {
                const uint32_t s = static_cast<uint32_t>(g * 8 + l);
                const float x0 = x[s] + w0;
                const float x1 = x[s ^ c] + w1;
                const bool take = x1 < x0;
                y[s] = take ? x1 : x0;
                bits |= static_cast<uint32_t>(take) << l;
            }
            decisions[g] = static_cast<uint8_t>(bits);
        }
        float *t = x;
        x = y;
        y = t;
    }
    float least = INFINITY;
    for (int32_t t = 0; t < stc_states / 2; ++t) {
        y[t] = x[2 * t + static_cast<int32_t>(bit)];
        if (y[t] < least) least = y[t];
    }
    for (int32_t t = stc_states / 2; t < stc_states; ++t)
        y[t] = INFINITY;
    *a = y;
    *b = x;
    if (least == INFINITY) return 1;
    for (int32_t t = 0; t < stc_states / 2; ++t)
        y[t] -= least;
    return 0;
}

#ifdef NIMBROOK_STC_AVX2
// The same eight states at a time: s ^ c takes the register r ^ (c >> 3) and,
// inside it, the lane l ^ (c & 7). Adding the zero of w0 or w1 leaves a cost
// unchanged, so each element makes one addition per register.
__attribute__((target("avx2"))) static int32_t block_avx2(const uint8_t *columns, int64_t count,
                                                          const uint8_t *cover, const float *cost,
                                                          uint8_t *path, float **a, float **b,
                                                          uint32_t bit)
{
    constexpr uint32_t regs = stc_states / 8;
    float *x = *a, *y = *b;
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (int64_t k = 0; k < count; ++k) {
        const uint32_t c = columns[k];
        const __m256i perm = _mm256_xor_si256(lanes, _mm256_set1_epi32(static_cast<int>(c & 7)));
        const __m256 w = _mm256_set1_ps(cost[k]);
        const uint32_t hi = c >> 3;
        uint8_t *decisions = path + k * path_bytes;
        if (cover[k]) {
            for (uint32_t r = 0; r < regs; ++r) {
                const __m256 x0 = _mm256_add_ps(_mm256_load_ps(x + 8 * r), w);
                const __m256 x1 = _mm256_permutevar8x32_ps(_mm256_load_ps(x + 8 * (r ^ hi)), perm);
                const __m256 take = _mm256_cmp_ps(x1, x0, _CMP_LT_OQ);
                _mm256_store_ps(y + 8 * r, _mm256_blendv_ps(x0, x1, take));
                decisions[r] = static_cast<uint8_t>(_mm256_movemask_ps(take));
            }
        } else {
            for (uint32_t r = 0; r < regs; ++r) {
                const __m256 x0 = _mm256_load_ps(x + 8 * r);
                const __m256 x1 = _mm256_add_ps(
                    _mm256_permutevar8x32_ps(_mm256_load_ps(x + 8 * (r ^ hi)), perm), w);
                const __m256 take = _mm256_cmp_ps(x1, x0, _CMP_LT_OQ);
                _mm256_store_ps(y + 8 * r, _mm256_blendv_ps(x0, x1, take));
                decisions[r] = static_cast<uint8_t>(_mm256_movemask_ps(take));
            }
        }
        float *t = x;
        x = y;
        y = t;
    }
    // closing the row: the even (bit 0) or odd lanes of two registers make one
    const __m256i pick = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    __m256 least = _mm256_set1_ps(INFINITY);
    for (uint32_t r = 0; r < regs / 2; ++r) {
        const __m256 lo = _mm256_permutevar8x32_ps(_mm256_load_ps(x + 16 * r), pick);
        const __m256 up = _mm256_permutevar8x32_ps(_mm256_load_ps(x + 16 * r + 8), pick);
        const __m256 v =
            bit ? _mm256_permute2f128_ps(lo, up, 0x31) : _mm256_permute2f128_ps(lo, up, 0x20);
        _mm256_store_ps(y + 8 * r, v);
        least = _mm256_min_ps(least, v);
    }
    for (uint32_t r = regs / 2; r < regs; ++r)
        _mm256_store_ps(y + 8 * r, _mm256_set1_ps(INFINITY));
    least = _mm256_min_ps(least, _mm256_permute2f128_ps(least, least, 0x01));
    least = _mm256_min_ps(least, _mm256_permute_ps(least, 0x4E));
    least = _mm256_min_ps(least, _mm256_permute_ps(least, 0xB1));
    *a = y;
    *b = x;
    if (_mm256_cvtss_f32(least) == INFINITY) return 1;
    for (uint32_t r = 0; r < regs / 2; ++r)
        _mm256_store_ps(y + 8 * r, _mm256_sub_ps(_mm256_load_ps(y + 8 * r), least));
    return 0;
}
#endif

// Stretches of q or q + 1 elements, the remainder r deciding which: the
// forward walk steps acc by r and takes q + 1 when it passes m.
static inline int64_t next_count(int64_t q, int64_t r, int64_t m, int64_t *acc)
{
    *acc += r;
    if (*acc < m) return q;
    *acc -= m;
    return q + 1;
}

double stc_embed_exact_using(const uint8_t *columns, int64_t width, int32_t use_avx2,
                             const uint8_t *cover, const float *cost, int64_t n,
                             const uint8_t *message, int64_t m, uint8_t *stego, void *workspace)
{
    (void)width;
    if (m == 0) {
        if (n > 0) std::memcpy(stego, cover, static_cast<size_t>(n));
        return 0.0;
    }
    block_fn block = block_portable;
#ifdef NIMBROOK_STC_AVX2
    if (use_avx2) block = block_avx2;
#else
    (void)use_avx2;
#endif
    const uintptr_t base = reinterpret_cast<uintptr_t>(workspace);
    float *a = reinterpret_cast<float *>((base + 63) & ~uintptr_t{63});
    float *b = a + stc_states;
    uint8_t *path = reinterpret_cast<uint8_t *>(b + stc_states);
    a[0] = 0.0f;
    for (int32_t s = 1; s < stc_states; ++s)
        a[s] = INFINITY;

    const int64_t q = n / m, r = n % m;
    int64_t i = 0, acc = 0;
    for (int64_t j = 0; j < m; ++j) {
        const int64_t count = next_count(q, r, m, &acc);
        if (block(columns, count, cover + i, cost + i, path + i * path_bytes, &a, &b,
                  message[j] & 1u)) {
            std::memcpy(stego, cover, static_cast<size_t>(n));
            return -1.0;
        }
        i += count;
    }

    // Backward from the cheapest final state (rows past m - 1 are free).
    uint32_t state = 0;
    for (uint32_t s = 1; s < stc_states / 2; ++s)
        if (a[s] < a[state]) state = s;
    double total = 0.0;
    int64_t end = n;
    acc = 0; // the forward walk's remainder after the last block, stepped back
    for (int64_t j = m - 1; j >= 0; --j) {
        state = state << 1 | (message[j] & 1u);
        const int64_t start = end - q - (acc < r ? 1 : 0);
        acc += acc < r ? m - r : -r;
        for (int64_t e = end - 1; e >= start; --e) {
            const uint32_t y = uint32_t{path[e * path_bytes + (state >> 3)]} >> (state & 7) & 1u;
            stego[e] = static_cast<uint8_t>(y);
            if (y) state ^= columns[e - start];
            if (y != cover[e]) total += static_cast<double>(cost[e]);
        }
        end = start;
    }
    return total;
}

// ---------------------------------------------------------------------------
// The quantised walk. It runs on the flips f = stego XOR cover: H f must equal
// the target t = message XOR H cover, and flipping element i costs q[i], an
// integer of 16 bits, keeping it nothing. So per element with column c
//
//     b[s] = min(a[s], a[s ^ c] + q[i])      (saturating at cost_top)
//
// with the decision "keep" where a[s] <= a[s ^ c] + q[i]: a tie keeps the
// cover's parity. cost_top stands for unreachable and for wet elements; a sum
// that reached it would wrongly read as unreachable, so the walk stops and the
// block goes to the exact walk whenever a reachable state could get there
// before the next check (see quantise). Rows close as in the exact walk, the
// least cost subtracted from the reachable states.
//
// The answer is the least-cost one for the rounded costs. Costs past the cap
// are cut to it, which does not change the answer unless the answer flips
// such an element; then the exact walk codes the block too. Both fall-backs
// need blocks that must change elements dozens of times dearer than the
// typical one: wet-heavy blocks, or blocks a caller made dear on purpose.

constexpr uint32_t cost_top = 0xFFFF;  // unreachable state, wet element
constexpr int64_t check_every = 32;    // elements between overflow checks in a long stretch
constexpr int32_t cost_units = 32767;  // a check's headroom: the costs of its elements stay below
constexpr double cap_per_scale = 32.0; // largest quantised cost / the typical one's
constexpr double scale_share = 0.5; // the typical cost: quantile scale_share * m / n of the costs

// Outcome of a quantised forward walk.
constexpr int32_t walk_done = 0, walk_unreachable = 1, walk_overflow = 2;

// Where the decision of state s lies in an element's path_bytes: the order in
// which the 256-bit walk stores its comparisons. Register s >> 4 holds 16
// states, and 32-bit word g holds registers 2g and 2g + 1, lane l of them at
// bits 2l and 2l + 1. This moves state bits 0..3 up by one and bit 4 down to
// bit 0, so that d(s ^ c) = d(s) ^ d(c): the way back follows d directly.
static inline uint32_t decision_bit(uint32_t s)
{
    return (s & 0x60) | (s & 15) << 1 | (s >> 4 & 1);
}

static inline uint32_t decision_state(uint32_t d)
{
    return (d & 0x60) | (d >> 1 & 15) | (d & 1) << 4;
}

// The largest quantised cost of a dry element when `longest` elements lie
// between two overflow checks.
static inline uint32_t quantised_cap(int64_t longest)
{
    return static_cast<uint32_t>(cost_units / longest);
}

#ifdef NIMBROOK_STC_AVX2
static int64_t quantise_avx2(const float *cost, int64_t n, float scale, float cap, uint16_t *q,
                             uint32_t *largest);
#endif

// Fills q with the quantised costs of the n elements and returns the largest
// finite one. The scale (a power of two) puts the typical cost, the
// scale_share * m / n quantile of the positive finite costs (about the dearest
// of the elements an answer flips), at cap / cap_per_scale to within a
// factor 2; costs past the cap are cut to it. cap = cost_units / longest,
// longest = the elements between two overflow checks (min(width,
// check_every)), and a check lets a reachable state rise to at most
// 65534 - longest * largest, so no sum of a reachable state reaches cost_top
// between checks. Wet elements (INFINITY, or no number) get cost_top.
static uint32_t quantise(const float *cost, int64_t n, int64_t m, int64_t longest, int32_t use_avx2,
                         uint16_t *q)
{
    // Positive costs by their exponent: every element of a small block, every
    // fourth of a larger one, in four tallies so that equal exponents in a
    // row do not wait for each other.
    uint32_t tally[4][256] = {};
    const int64_t step = n > 4096 ? 4 : 1;
    int64_t i = 0;
    for (; i + 4 * step <= n; i += 4 * step)
        for (int32_t t = 0; t < 4; ++t) {
            uint32_t bits;
            std::memcpy(&bits, cost + i + t * step, sizeof bits);
            ++tally[t][bits >> 23 & 0xFF];
        }
    for (; i < n; i += step) {
        uint32_t bits;
        std::memcpy(&bits, cost + i, sizeof bits);
        ++tally[0][bits >> 23 & 0xFF];
    }
    // exponents 1..254: normal numbers; 0 (zero, tiny), 255 (infinite, no
    // number) and negative numbers (the sign in bit 8 is masked off: never
    // valid costs) do not set the scale
    int64_t positive = 0;
    for (int32_t e = 1; e < 255; ++e)
        positive += int64_t{tally[0][e]} + tally[1][e] + tally[2][e] + tally[3][e];
    const float cap = static_cast<float>(quantised_cap(longest));
    float scale = 1.0f;
    if (positive > 0) {
        double share = scale_share * static_cast<double>(m) / static_cast<double>(n);
        if (share > 0.5) share = 0.5;
        const int64_t want = static_cast<int64_t>(std::ceil(share * static_cast<double>(positive)));
        int64_t seen = 0;
        int32_t e = 1;
        for (; e < 254; ++e) {
            seen += int64_t{tally[0][e]} + tally[1][e] + tally[2][e] + tally[3][e];
            if (seen >= want) break;
        }
        // Costs with exponent e lie in [2^(e-127), 2^(e-126)); the scale is
        // a power of two (exact) within the float range, so costs below
        // 2^-110 may all come out 0.
        const int32_t shift = 127 - e + static_cast<int32_t>(std::ilogb(cap / cap_per_scale));
        scale = std::ldexp(1.0f, shift < 126 ? shift : 126);
    }
    // c * scale cut to [0, cap] and rounded; wet (INFINITY, no number) to
    // cost_top. Without branches, so that the loop runs on vectors.
    uint32_t largest = 0;
    i = 0;
#ifdef NIMBROOK_STC_AVX2
    if (use_avx2) i = quantise_avx2(cost, n, scale, cap, q, &largest);
#else
    (void)use_avx2;
#endif
    for (; i < n; ++i) {
        const float c = cost[i];
        float x = c * scale;
        x = x > 0.0f ? x : 0.0f;
        x = x < cap ? x : cap;
        const uint32_t v = static_cast<uint32_t>(static_cast<int32_t>(x + 0.5f));
        const bool dry = c < INFINITY;
        q[i] = static_cast<uint16_t>(dry ? v : cost_top);
        const uint32_t counted = dry ? v : 0;
        largest = counted > largest ? counted : largest;
    }
    return largest;
}

// A forward walk over the m stretches: columns, quantised costs q, target
// bits, decisions to path; limit the largest cost a reachable state may have
// at a check. On walk_done states holds the final state costs (lower half).
using walk_fn = int32_t (*)(const uint8_t *columns, const uint16_t *q, int64_t n,
                            const uint8_t *target, int64_t m, uint32_t limit, uint8_t *path,
                            uint16_t *states);

static inline bool too_high(const uint16_t *a, uint32_t limit)
{
    for (int32_t s = 0; s < stc_states; ++s)
        if (a[s] != cost_top && a[s] > limit) return true;
    return false;
}

static int32_t walk_portable(const uint8_t *columns, const uint16_t *q, int64_t n,
                             const uint8_t *target, int64_t m, uint32_t limit, uint8_t *path,
                             uint16_t *states)
{
    uint16_t rows[2][stc_states];
    uint16_t *a = rows[0], *b = rows[1];
    a[0] = 0;
    for (int32_t s = 1; s < stc_states; ++s)
        a[s] = cost_top;
    const int64_t quot = n / m, rem = n % m;
    int64_t i = 0, acc = 0;
    uint32_t earlier = 0; // the least cost at the last close, not yet subtracted
    for (int64_t j = 0; j < m; ++j) {
        const int64_t count = next_count(quot, rem, m, &acc);
        for (int64_t k = 0; k < count; ++k, ++i) {
            if (k > 0 && k % check_every == 0 && too_high(a, limit)) return walk_overflow;
            const uint32_t c = columns[k] & (stc_states - 1);
            const uint32_t w = q[i];
            uint8_t *decisions = path + i * path_bytes;
            // the states in the decisions' order, eight bits to a byte
            for (uint32_t g = 0; g < path_bytes; ++g) {
                uint32_t bits = 0;
                for (uint32_t l = 0; l < 8; ++l) {
                    const uint32_t s = decision_state(8 * g + l);
                    const uint32_t keep = a[s];
                    uint32_t flip = a[s ^ c] + w;
                    flip = flip < cost_top ? flip : cost_top;
                    const uint32_t kept = keep <= flip ? 1u : 0u;
                    b[s] = static_cast<uint16_t>(kept ? keep : flip);
                    bits |= kept << l;
                }
                decisions[g] = static_cast<uint8_t>(bits);
            }
            uint16_t *t = a;
            a = b;
            b = t;
        }
        const uint32_t bit = target[j];
        uint32_t least = cost_top;
        for (int32_t t = 0; t < stc_states / 2; ++t) {
            b[t] = a[2 * t + static_cast<int32_t>(bit)];
            if (b[t] != cost_top) b[t] = static_cast<uint16_t>(b[t] - earlier);
            if (b[t] < least) least = b[t];
        }
        for (int32_t t = stc_states / 2; t < stc_states; ++t)
            b[t] = cost_top;
        if (least == cost_top) return walk_unreachable;
        earlier = least;
        uint16_t *t = a;
        a = b;
        b = t;
        if (too_high(a, limit)) return walk_overflow;
    }
    std::memcpy(states, a, sizeof rows[0]);
    return walk_done;
}

#ifdef NIMBROOK_STC_AVX2
// The 128 states as 16-bit costs in eight registers, state s in register
// s >> 4, lane s & 15, kept in registers for the whole block. An element's
// column is a constant of its own code: the register of s ^ c is fixed, and
// lane l ^ (c & 15) is one byte shuffle inside each 128-bit half, plus a swap
// of the halves when bit 3 of c is set.
#define NIMBROOK_STC_INLINE __attribute__((target("avx2"), always_inline)) inline

template <uint32_t d> NIMBROOK_STC_INLINE __m256i lane_xor(__m256i v)
{
    constexpr uint32_t in = d & 7;
    if constexpr (in == 2 || in == 4 || in == 6) {
        // whole 32-bit pairs move: a shuffle of doublewords
        constexpr uint32_t p = in >> 1;
        constexpr int imm = static_cast<int>((0 ^ p) | (1 ^ p) << 2 | (2 ^ p) << 4 | (3 ^ p) << 6);
        v = _mm256_shuffle_epi32(v, imm);
    } else if constexpr (in != 0) {
        constexpr char b0 = static_cast<char>(2 * (0 ^ in)), b1 = static_cast<char>(2 * (1 ^ in));
        constexpr char b2 = static_cast<char>(2 * (2 ^ in)), b3 = static_cast<char>(2 * (3 ^ in));
        constexpr char b4 = static_cast<char>(2 * (4 ^ in)), b5 = static_cast<char>(2 * (5 ^ in));
        constexpr char b6 = static_cast<char>(2 * (6 ^ in)), b7 = static_cast<char>(2 * (7 ^ in));
        const __m256i control =
            _mm256_setr_epi8(b0, b0 + 1, b1, b1 + 1, b2, b2 + 1, b3, b3 + 1, b4, b4 + 1, b5, b5 + 1,
                             b6, b6 + 1, b7, b7 + 1, b0, b0 + 1, b1, b1 + 1, b2, b2 + 1, b3, b3 + 1,
                             b4, b4 + 1, b5, b5 + 1, b6, b6 + 1, b7, b7 + 1);
        v = _mm256_shuffle_epi8(v, control);
    }
    if constexpr ((d & 8) != 0) v = _mm256_permute4x64_epi64(v, 0x4E);
    return v;
}

// Registers r and r ^ (c >> 4) feed each other: both are stepped together and
// replaced at once, so that no more than two new registers are live beside
// the states (16 registers hold them all). mask[r]: the comparison's bytes.
template <uint32_t c, uint32_t r>
NIMBROOK_STC_INLINE void pair_step(__m256i *x, __m256i w, uint32_t *mask)
{
    constexpr uint32_t p = r ^ (c >> 4);
    if constexpr (p == r) {
        const __m256i y = _mm256_min_epu16(x[r], _mm256_adds_epu16(lane_xor<c & 15>(x[r]), w));
        mask[r] = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(y, x[r])));
        x[r] = y;
    } else if constexpr (p > r) {
        const __m256i a = x[r], b = x[p];
        const __m256i ya = _mm256_min_epu16(a, _mm256_adds_epu16(lane_xor<c & 15>(b), w));
        const __m256i yb = _mm256_min_epu16(b, _mm256_adds_epu16(lane_xor<c & 15>(a), w));
        mask[r] = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(ya, a)));
        mask[p] = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi16(yb, b)));
        x[r] = ya;
        x[p] = yb;
    }
}

template <uint32_t c> NIMBROOK_STC_INLINE void element_step(__m256i *x, __m256i w, uint8_t *path)
{
    uint32_t mask[8];
    pair_step<c, 0>(x, w, mask);
    pair_step<c, 1>(x, w, mask);
    pair_step<c, 2>(x, w, mask);
    pair_step<c, 3>(x, w, mask);
    pair_step<c, 4>(x, w, mask);
    pair_step<c, 5>(x, w, mask);
    pair_step<c, 6>(x, w, mask);
    pair_step<c, 7>(x, w, mask);
    // each comparison gives two equal bits per lane: the even ones of
    // register 2g and the odd ones of 2g + 1 make word g
    for (int32_t g = 0; g < 4; ++g) {
        const uint32_t bits = (mask[2 * g] & 0x55555555u) | (mask[2 * g + 1] & 0xAAAAAAAAu);
        std::memcpy(path + 4 * g, &bits, sizeof bits);
    }
}

// Any reachable state of the first `regs` registers above limit (limit1 =
// limit + 1 in every lane).
NIMBROOK_STC_INLINE bool too_high_avx2(const __m256i *x, int32_t regs, __m256i limit1)
{
    const __m256i top = _mm256_set1_epi16(-1);
    __m256i over = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int32_t r = 0; r < regs; ++r)
        over = _mm256_or_si256(over, _mm256_andnot_si256(_mm256_cmpeq_epi16(x[r], top),
                                                         _mm256_subs_epu16(x[r], limit1)));
    return !_mm256_testz_si256(over, over);
}

#define NIMBROOK_STC_CASE(c)                                                                       \
    case c:                                                                                        \
        element_step<c>(x, w, decisions);                                                          \
        break;
#define NIMBROOK_STC_CASE4(c)                                                                      \
    NIMBROOK_STC_CASE(c) NIMBROOK_STC_CASE(c + 1) NIMBROOK_STC_CASE(c + 2) NIMBROOK_STC_CASE(c + 3)
#define NIMBROOK_STC_CASE16(c)                                                                     \
    NIMBROOK_STC_CASE4(c)                                                                          \
    NIMBROOK_STC_CASE4(c + 4) NIMBROOK_STC_CASE4(c + 8) NIMBROOK_STC_CASE4(c + 12)
#define NIMBROOK_STC_CASE64(c)                                                                     \
    NIMBROOK_STC_CASE16(c)                                                                         \
    NIMBROOK_STC_CASE16(c + 16) NIMBROOK_STC_CASE16(c + 32) NIMBROOK_STC_CASE16(c + 48)

NIMBROOK_STC_INLINE int32_t walk_256(const uint8_t *columns, const uint16_t *q, int64_t n,
                                     const uint8_t *target, int64_t m, uint32_t limit,
                                     uint8_t *path, uint16_t *states)
{
    const __m256i top = _mm256_set1_epi16(-1);
    const __m256i limit1 = _mm256_set1_epi16(static_cast<short>(limit + 1));
    const __m256i low_half = _mm256_set1_epi32(0xFFFF);
    __m256i x[8];
    x[0] = _mm256_insert_epi16(top, 0, 0);
#pragma GCC unroll 8
    for (int32_t r = 1; r < 8; ++r)
        x[r] = top;
    const int64_t quot = n / m, rem = n % m;
    int64_t i = 0, acc = 0;
    // the least cost at the last close, a number rather than a register: the
    // states need every register there is
    int32_t earlier = 0;
    for (int64_t j = 0; j < m; ++j) {
        const int64_t count = next_count(quot, rem, m, &acc);
        for (int64_t k = 0; k < count; ++k, ++i) {
            if (k > 0 && k % check_every == 0 && too_high_avx2(x, 8, limit1)) return walk_overflow;
            const __m256i w = _mm256_set1_epi16(static_cast<short>(q[i]));
            uint8_t *decisions = path + i * path_bytes;
            switch (columns[k] & (stc_states - 1)) {
                NIMBROOK_STC_CASE64(0)
                NIMBROOK_STC_CASE64(64)
            default: break;
            }
        }
        // Closing the row: the even (bit 0) or odd lanes of registers 2t and
        // 2t + 1 make register t, less the least cost of the last close
        // (no state is below it); the upper four become unreachable. This
        // close's least is subtracted at the next one, so that finding it does
        // not hold up the next elements.
        const __m128i shift = _mm_cvtsi32_si128(16 * static_cast<int>(target[j]));
#pragma GCC unroll 8
        for (int32_t t = 0; t < 4; ++t) {
            const __m256i lo = _mm256_and_si256(_mm256_srl_epi32(x[2 * t], shift), low_half);
            const __m256i up = _mm256_and_si256(_mm256_srl_epi32(x[2 * t + 1], shift), low_half);
            const __m256i v = _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, up), 0xD8);
            x[t] = _mm256_or_si256(
                _mm256_subs_epu16(v, _mm256_set1_epi16(static_cast<short>(earlier))),
                _mm256_cmpeq_epi16(v, top));
        }
#pragma GCC unroll 8
        for (int32_t t = 4; t < 8; ++t)
            x[t] = top;
        const __m256i low4 =
            _mm256_min_epu16(_mm256_min_epu16(x[0], x[1]), _mm256_min_epu16(x[2], x[3]));
        const __m128i least = _mm_minpos_epu16(
            _mm_min_epu16(_mm256_castsi256_si128(low4), _mm256_extracti128_si256(low4, 1)));
        if (static_cast<uint32_t>(_mm_extract_epi16(least, 0)) == cost_top) return walk_unreachable;
        earlier = _mm_extract_epi16(least, 0);
        if (too_high_avx2(x, 4, limit1)) return walk_overflow;
    }
#pragma GCC unroll 8
    for (int32_t r = 0; r < 8; ++r)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(states + 16 * r), x[r]);
    return walk_done;
}

// The same code twice: with the 16 registers of the 256-bit instructions, and
// with the 32 that processors with 512-bit instructions give them, which hold
// the states and everything an element needs without spilling.
__attribute__((target("avx2"))) static int32_t walk_avx2(const uint8_t *columns, const uint16_t *q,
                                                         int64_t n, const uint8_t *target,
                                                         int64_t m, uint32_t limit, uint8_t *path,
                                                         uint16_t *states)
{
    return walk_256(columns, q, n, target, m, limit, path, states);
}

__attribute__((target("avx2,avx512f,avx512vl,avx512bw"))) static int32_t
walk_avx512(const uint8_t *columns, const uint16_t *q, int64_t n, const uint8_t *target, int64_t m,
            uint32_t limit, uint8_t *path, uint16_t *states)
{
    return walk_256(columns, q, n, target, m, limit, path, states);
}

// The quantisation's last loop on eight costs at a time, with the same
// operations in the same order as quantise's, so the same results.
__attribute__((target("avx2"))) static int64_t
quantise_avx2(const float *cost, int64_t n, float scale, float cap, uint16_t *q, uint32_t *largest)
{
    const __m256 s = _mm256_set1_ps(scale), top = _mm256_set1_ps(cap);
    const __m256 zero = _mm256_setzero_ps(), half = _mm256_set1_ps(0.5f);
    const __m256 wet_from = _mm256_set1_ps(INFINITY);
    __m256i most = _mm256_setzero_si256();
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i v[2];
        for (int32_t h = 0; h < 2; ++h) {
            const __m256 c = _mm256_loadu_ps(cost + i + 8 * h);
            __m256 x = _mm256_mul_ps(c, s);
            x = _mm256_max_ps(x, zero);
            x = _mm256_min_ps(x, top);
            const __m256i r = _mm256_cvttps_epi32(_mm256_add_ps(x, half));
            const __m256i dry = _mm256_castps_si256(_mm256_cmp_ps(c, wet_from, _CMP_LT_OQ));
            most = _mm256_max_epi32(most, _mm256_and_si256(r, dry));
            v[h] = _mm256_or_si256(_mm256_and_si256(r, dry),
                                   _mm256_andnot_si256(dry, _mm256_set1_epi32(0xFFFF)));
        }
        // 32-bit to 16-bit, lanes back in order
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(v[0], v[1]), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + i), packed);
    }
    __m128i m4 = _mm_max_epi32(_mm256_castsi256_si128(most), _mm256_extracti128_si256(most, 1));
    m4 = _mm_max_epi32(m4, _mm_shuffle_epi32(m4, 0x4E));
    m4 = _mm_max_epi32(m4, _mm_shuffle_epi32(m4, 0xB1));
    const uint32_t found = static_cast<uint32_t>(_mm_cvtsi128_si32(m4));
    if (found > *largest) *largest = found;
    return i;
}

// The walk on 512-bit registers: the 128 states in four, state s in register
// s >> 5, lane s & 31. Lane l ^ (c & 31) is one word permutation, the
// comparisons give the decisions' bits directly, bit s for state s (the
// "plain" order of follow_back), and a close picks its lanes from two
// registers at once.
#define NIMBROOK_STC_512                                                                           \
    __attribute__((target("avx2,avx512f,avx512vl,avx512bw"), always_inline)) inline

// lane l ^ d for every lane l of 32
template <uint32_t d> NIMBROOK_STC_512 __m512i xor_lanes()
{
    return _mm512_set_epi16(31 ^ d, 30 ^ d, 29 ^ d, 28 ^ d, 27 ^ d, 26 ^ d, 25 ^ d, 24 ^ d, 23 ^ d,
                            22 ^ d, 21 ^ d, 20 ^ d, 19 ^ d, 18 ^ d, 17 ^ d, 16 ^ d, 15 ^ d, 14 ^ d,
                            13 ^ d, 12 ^ d, 11 ^ d, 10 ^ d, 9 ^ d, 8 ^ d, 7 ^ d, 6 ^ d, 5 ^ d,
                            4 ^ d, 3 ^ d, 2 ^ d, 1 ^ d, 0 ^ d);
}

template <uint32_t c> NIMBROOK_STC_512 void element_step_512(__m512i *x, __m512i w, uint8_t *path)
{
    constexpr uint32_t hi = c >> 5, d = c & 31;
    __m512i y[4];
    __mmask32 keep[4];
    for (uint32_t r = 0; r < 4; ++r) {
        __m512i from = x[r ^ hi];
        if constexpr (d != 0) from = _mm512_permutexvar_epi16(xor_lanes<d>(), from);
        y[r] = _mm512_min_epu16(x[r], _mm512_adds_epu16(from, w));
        keep[r] = _mm512_cmpeq_epu16_mask(y[r], x[r]);
    }
    _store_mask64(reinterpret_cast<__mmask64 *>(path), _mm512_kunpackd(keep[1], keep[0]));
    _store_mask64(reinterpret_cast<__mmask64 *>(path + 8), _mm512_kunpackd(keep[3], keep[2]));
    for (uint32_t r = 0; r < 4; ++r)
        x[r] = y[r];
}

#define NIMBROOK_STC_CASE_512(c)                                                                   \
    case c:                                                                                        \
        element_step_512<c>(x, w, decisions);                                                      \
        break;
#define NIMBROOK_STC_CASE4_512(c)                                                                  \
    NIMBROOK_STC_CASE_512(c)                                                                       \
    NIMBROOK_STC_CASE_512(c + 1) NIMBROOK_STC_CASE_512(c + 2) NIMBROOK_STC_CASE_512(c + 3)
#define NIMBROOK_STC_CASE16_512(c)                                                                 \
    NIMBROOK_STC_CASE4_512(c)                                                                      \
    NIMBROOK_STC_CASE4_512(c + 4) NIMBROOK_STC_CASE4_512(c + 8) NIMBROOK_STC_CASE4_512(c + 12)
#define NIMBROOK_STC_CASE64_512(c)                                                                 \
    NIMBROOK_STC_CASE16_512(c)                                                                     \
    NIMBROOK_STC_CASE16_512(c + 16) NIMBROOK_STC_CASE16_512(c + 32) NIMBROOK_STC_CASE16_512(c + 48)

// Any reachable state of the first regs registers above limit.
NIMBROOK_STC_512 bool too_high_512(const __m512i *x, int32_t regs, __m512i limit)
{
    const __m512i top = _mm512_set1_epi16(-1);
    __mmask32 over = 0;
    for (int32_t r = 0; r < regs; ++r)
        over |= _mm512_mask_cmpgt_epu16_mask(_mm512_cmpneq_epu16_mask(x[r], top), x[r], limit);
    return over != 0;
}

__attribute__((target("avx2,avx512f,avx512vl,avx512bw"))) static int32_t
walk_512(const uint8_t *columns, const uint16_t *q, int64_t n, const uint8_t *target, int64_t m,
         uint32_t limit, uint8_t *path, uint16_t *states)
{
    const __m512i top = _mm512_set1_epi16(-1);
    const __m512i most = _mm512_set1_epi16(static_cast<short>(limit));
    // lanes 2i + bit of two registers side by side, for bit 0 and 1
    const __m512i pick[2] = {
        _mm512_set_epi16(62, 60, 58, 56, 54, 52, 50, 48, 46, 44, 42, 40, 38, 36, 34, 32, 30, 28, 26,
                         24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0),
        _mm512_set_epi16(63, 61, 59, 57, 55, 53, 51, 49, 47, 45, 43, 41, 39, 37, 35, 33, 31, 29, 27,
                         25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1)};
    __m512i x[4];
    x[0] = _mm512_mask_mov_epi16(top, 1, _mm512_setzero_si512());
    for (int32_t r = 1; r < 4; ++r)
        x[r] = top;
    const int64_t quot = n / m, rem = n % m;
    int64_t i = 0, acc = 0;
    __m512i earlier = _mm512_setzero_si512(); // the least cost at the last close
    for (int64_t j = 0; j < m; ++j) {
        const int64_t count = next_count(quot, rem, m, &acc);
        for (int64_t k = 0; k < count; ++k, ++i) {
            if (k > 0 && k % check_every == 0 && too_high_512(x, 4, most)) return walk_overflow;
            const __m512i w = _mm512_set1_epi16(static_cast<short>(q[i]));
            uint8_t *decisions = path + i * path_bytes;
            switch (columns[k] & (stc_states - 1)) {
                NIMBROOK_STC_CASE64_512(0)
                NIMBROOK_STC_CASE64_512(64)
            default: break;
            }
        }
        // Closing the row as in walk_256, two registers at a time.
        const __m512i sel = pick[target[j] & 1];
        for (int32_t t = 0; t < 2; ++t) {
            const __m512i v = _mm512_permutex2var_epi16(x[2 * t], sel, x[2 * t + 1]);
            x[t] = _mm512_mask_subs_epu16(v, _mm512_cmpneq_epu16_mask(v, top), v, earlier);
        }
        x[2] = top;
        x[3] = top;
        // (the masked forms: the plain ones trip a false warning of GCC 12)
        __m512i low = _mm512_min_epu16(x[0], x[1]);
        low = _mm512_min_epu16(low, _mm512_maskz_shuffle_i64x2(0xFF, low, low, 0x4E));
        low = _mm512_min_epu16(low, _mm512_maskz_shuffle_i64x2(0xFF, low, low, 0xB1));
        const __m128i least = _mm_minpos_epu16(_mm512_maskz_extracti32x4_epi32(0xF, low, 0));
        if (static_cast<uint32_t>(_mm_extract_epi16(least, 0)) == cost_top) return walk_unreachable;
        earlier = _mm512_maskz_broadcastw_epi16(~__mmask32{0}, least);
        if (too_high_512(x, 2, most)) return walk_overflow;
    }
    for (int32_t r = 0; r < 4; ++r)
        _mm512_storeu_si512(states + 32 * r, x[r]);
    return walk_done;
}
#endif

// The way back from the cheapest final state (rows past m - 1 are free):
// writes stego and the cost of its flips to *total, and returns whether it
// flips an element whose quantised cost is the cap. It follows the state in the decisions' bit order (plain: bit s
// is state s, else decision_bit). Flips are few, so the branch on one is
// mostly foreseen and the next decision's address does not wait for this one.
template <bool plain>
static bool follow_back(const uint8_t *columns, const uint8_t *cover, const float *cost,
                        const uint16_t *q, int64_t n, const uint8_t *target, int64_t m,
                        uint32_t cap, const uint8_t *path, const uint16_t *states, uint8_t *stego,
                        double *total)
{
    uint32_t state = 0;
    for (uint32_t s = 1; s < stc_states / 2; ++s)
        if (states[s] < states[state]) state = s;
    const int64_t quot = n / m, rem = n % m;
    bool cut_flipped = false;
    double sum = 0.0;
    int64_t end = n, acc = 0;
    for (int64_t j = m - 1; j >= 0; --j) {
        const uint32_t s = (state << 1 | target[j]) & (stc_states - 1);
        uint32_t d = plain ? s : decision_bit(s);
        const int64_t start = end - quot - (acc < rem ? 1 : 0);
        acc += acc < rem ? m - rem : -rem;
        // d's byte in a row of decisions and its bit there, made again only
        // on a flip
        uint32_t at = d >> 3, bit = 1u << (d & 7);
        for (int64_t e = end - 1; e >= start; --e) {
            const uint32_t flip = (path[e * path_bytes + at] & bit) == 0 ? 1u : 0u;
            stego[e] = static_cast<uint8_t>(cover[e] ^ flip);
            if (__builtin_expect(flip, 0)) {
                const uint32_t c = columns[e - start] & (stc_states - 1);
                d ^= plain ? c : decision_bit(c);
                at = d >> 3;
                bit = 1u << (d & 7);
                cut_flipped |= q[e] >= cap;
                sum += static_cast<double>(cost[e]);
            }
        }
        state = plain ? d : decision_state(d);
        end = start;
    }
    *total = sum;
    return cut_flipped;
}

double stc_embed_using(const uint8_t *columns, int64_t width, int32_t use_avx2,
                       const uint8_t *cover, const float *cost, int64_t n, const uint8_t *message,
                       int64_t m, uint8_t *stego, void *workspace)
{
    if (m == 0) {
        if (n > 0) std::memcpy(stego, cover, static_cast<size_t>(n));
        return 0.0;
    }
    walk_fn walk = walk_portable;
#ifdef NIMBROOK_STC_AVX2
    if (use_avx2 == 1) walk = walk_avx2;
    if (use_avx2 == 2) walk = walk_avx512;
    if (use_avx2 == 3) walk = walk_512;
#endif
    const uintptr_t base = reinterpret_cast<uintptr_t>(workspace);
    uint16_t *states = reinterpret_cast<uint16_t *>((base + 63) & ~uintptr_t{63});
    uint8_t *path = reinterpret_cast<uint8_t *>(states) + 2 * stc_states * sizeof(float);
    uint16_t *q = reinterpret_cast<uint16_t *>(path + n * path_bytes);
    uint8_t *target = reinterpret_cast<uint8_t *>(q + n);

    const int64_t longest = width < check_every ? width : check_every;
    const uint32_t largest = quantise(cost, n, m, longest, use_avx2, q);
    const int64_t limit = int64_t{cost_top} - 1 - longest * int64_t{largest};
    stc_extract_using(columns, width, cover, n, m, target);
    for (int64_t j = 0; j < m; ++j)
        target[j] = static_cast<uint8_t>((target[j] ^ message[j]) & 1u);

    const int32_t done = walk(columns, q, n, target, m, static_cast<uint32_t>(limit), path, states);
    if (done == walk_overflow)
        return stc_embed_exact_using(columns, width, use_avx2, cover, cost, n, message, m, stego,
                                     workspace);
    if (done == walk_unreachable) {
        std::memcpy(stego, cover, static_cast<size_t>(n));
        return -1.0;
    }

    double total = 0.0;
    const uint32_t cap = quantised_cap(longest);
    const bool cut_flipped = use_avx2 == 3
                                 ? follow_back<true>(columns, cover, cost, q, n, target, m, cap,
                                                     path, states, stego, &total)
                                 : follow_back<false>(columns, cover, cost, q, n, target, m, cap,
                                                      path, states, stego, &total);
    // A flip of an element whose cost was cut to the cap: the cut may have
    // made it look cheaper than what it displaced, so the exact walk decides.
    if (cut_flipped) {
        return stc_embed_exact_using(columns, width, use_avx2, cover, cost, n, message, m, stego,
                                     workspace);
    }
    return total;
}

double stc_embed(const uint8_t *cover, const float *cost, int64_t n, const uint8_t *message,
                 int64_t m, uint8_t *stego, void *workspace)
{
    const int64_t width = stc_width(n, m);
    const uint8_t *columns = nullptr;
    if (width > 0 && width <= stc_table_widths) {
        columns = stc_table[width - 1];
    } else if (width > 0) {
        // generated columns go after everything else
        uint8_t *own = static_cast<uint8_t *>(workspace) + stc_workspace_bytes(n, m) - n;
        for (int64_t k = 0; k < width; ++k)
            own[k] = stc_column(width, k);
        columns = own;
    }
    const int32_t path = stc_avx512_available() ? 3 : stc_avx2_available();
    return stc_embed_using(columns, width, path, cover, cost, n, message, m, stego, workspace);
}

void stc_extract_using(const uint8_t *columns, int64_t width, const uint8_t *stego, int64_t n,
                       int64_t m, uint8_t *message)
{
    (void)width;
    if (m == 0) return;
    const int64_t q = n / m, r = n % m;
    int64_t i = 0, acc = 0;
    uint32_t rows = 0; // the open rows, bit 0 = row j
    for (int64_t j = 0; j < m; ++j) {
        acc += r;
        const int64_t end = i + q + (acc >= m ? 1 : 0);
        if (acc >= m) acc -= m;
        for (int64_t k = 0; i < end; ++i, ++k)
            rows ^= columns[k] & (0u - static_cast<uint32_t>(stego[i] & 1u));
        message[j] = static_cast<uint8_t>(rows & 1u);
        rows >>= 1;
    }
}

void stc_extract(const uint8_t *stego, int64_t n, int64_t m, uint8_t *message)
{
    const int64_t width = stc_width(n, m);
    if (width <= 0) return;
    if (width <= stc_table_widths) {
        stc_extract_using(stc_table[width - 1], width, stego, n, m, message);
        return;
    }
    // Wider blocks: their columns from the rule, made once per piece of
    // column_piece columns rather than once per element.
    constexpr int64_t column_piece = 4096;
    uint8_t columns[column_piece];
    const int64_t piece = width < column_piece ? width : column_piece;
    if (width <= column_piece) {
        for (int64_t k = 0; k < width; ++k)
            columns[k] = stc_column(width, k);
        stc_extract_using(columns, width, stego, n, m, message);
        return;
    }
    // First message[j] collects the XOR of the columns of stretch j's ones,
    // piece by piece; then bit j of the syndrome is the XOR of bit r of
    // stretch j - r's sum, r = 0 .. stc_height - 1.
    const int64_t q = n / m, r = n % m;
    std::memset(message, 0, static_cast<size_t>(m));
    for (int64_t k0 = 0; k0 < width; k0 += piece) {
        const int64_t k1 = k0 + piece < width ? k0 + piece : width;
        for (int64_t k = k0; k < k1; ++k)
            columns[k - k0] = stc_column(width, k);
        int64_t start = 0, acc = 0;
        for (int64_t j = 0; j < m; ++j) {
            acc += r;
            const int64_t count = q + (acc >= m ? 1 : 0);
            if (acc >= m) acc -= m;
            uint32_t sum = message[j];
            const int64_t stop = k1 < count ? k1 : count;
            for (int64_t k = k0; k < stop; ++k)
                sum ^= columns[k - k0] & (0u - static_cast<uint32_t>(stego[start + k] & 1u));
            message[j] = static_cast<uint8_t>(sum);
            start += count;
        }
    }
    for (int64_t j = m - 1; j >= 0; --j) {
        uint32_t bit = 0;
        for (int64_t back = 0; back < stc_height && back <= j; ++back)
            bit ^= static_cast<uint32_t>(message[j - back]) >> back & 1u;
        message[j] = static_cast<uint8_t>(bit);
    }
}

} // namespace nimbrook
