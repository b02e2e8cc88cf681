// Syndrome-trellis coding. The parity-check matrix H has m rows and n columns:
// block j (message bit j) owns the columns start(j) .. start(j+1)-1, with
// start(j) = floor(j * n / m), and column k of a block holds submatrix column k
// in rows j .. j+stc_height-1 (rows past m - 1 fall away). The embedder walks
// the columns with one trellis state per value of the stc_height rows still
// open (bit 0 = row j); at the end of block j row j is complete and must equal
// message bit j, so only the states with that low bit survive, shifted down.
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

static inline uint64_t mix64(uint64_t x)
{
    uint64_t z = x + 0x9E3779B97F4A7C15u;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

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

int64_t stc_workspace_bytes(int64_t n, int64_t m)
{
    (void)m;
    // alignment slack, two state rows, the decisions, a generated submatrix
    return 64 + 2 * stc_states * int64_t{sizeof(float)} + n * path_bytes + n;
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

double stc_embed_using(const uint8_t *columns, int64_t width, int32_t use_avx2,
                       const uint8_t *cover, const float *cost, int64_t n, const uint8_t *message,
                       int64_t m, uint8_t *stego, void *workspace)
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

    // Forward: stretches of q or q + 1 elements, the remainder r deciding which.
    const int64_t q = n / m, r = n % m;
    int64_t i = 0, acc = 0;
    for (int64_t j = 0; j < m; ++j) {
        acc += r;
        const int64_t count = q + (acc >= m ? 1 : 0);
        if (acc >= m) acc -= m;
        if (block(columns, count, cover + i, cost + i, path + i * path_bytes, &a, &b, message[j])) {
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
        state = state << 1 | message[j];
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

double stc_embed(const uint8_t *cover, const float *cost, int64_t n, const uint8_t *message,
                 int64_t m, uint8_t *stego, void *workspace)
{
    const int64_t width = stc_width(n, m);
    const uint8_t *columns = nullptr;
    if (width > 0 && width <= stc_table_widths) {
        columns = stc_table[width - 1];
    } else if (width > 0) {
        // generated columns go after the decisions
        uint8_t *own = static_cast<uint8_t *>(workspace) + stc_workspace_bytes(n, m) - n;
        for (int64_t k = 0; k < width; ++k)
            own[k] = stc_column(width, k);
        columns = own;
    }
    return stc_embed_using(columns, width, stc_avx2_available(), cover, cost, n, message, m, stego,
                           workspace);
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
