// Costs of change for pictures, sound and colour-mapped pictures, and the
// steering of change directions. Every stage is a function of absolute
// positions, with the picture or sound mirrored at its edges (-1 -> 0, -2 -> 1,
// n -> n-1), and every sum is exact (integers) or taken in a fixed order, so a
// band's or a tile's figures are bit for bit those of the whole file. Owns the
// hook cost_portable_only (harness.h); holds no other state.
//
// Pictures: a high-pass residual k = K * x with
//     K = [[-1, 2, -1], [2, -4, 2], [-1, 2, -1]]
// per sample. Grey levels: the cost is the inverse of the residual's local
// variance,
//     cost = 1 / (mean over 9x9 of (k / 4)^2 + picture_epsilon),
// which keeps changes out of smooth areas more firmly than averaged inverse
// textures do, where a detector of the residuals' co-occurrences sees them
// best. Colour: channel c sees the other channels through the residuals of
// the channel differences,
//     t_c = (2 |k_c| + |k_G - k_B| + |k_R - k_G|) / 4,
// so a change is cheap only where its own channel and the colour differences
// (what detectors of colour pictures model) are both busy. Then
//     cost = average over 15x15 of 1 / (average over 3x3 of t + picture_epsilon).
// In colour, the direction that brings a channel's residual nearer to the
// pixel's other residuals costs cost / colour_lean and the other direction
// cost * colour_lean: with lean_c = 2 k_c - (the other two k), lean_c > 0 makes
// +1 the cheaper (a +1 lowers k_c by 4). Changes then keep the channels
// together, which is what detectors of colour pictures look at.
// Sound: per channel the residual of a symmetric linear predictor,
//     e = |6 x[t] + x[t-2] - 4 x[t-1] - 4 x[t+1] + x[t+2]|,
//     cost = average over 15 of 1 / (average over 5 of e + sound_epsilon).
//
// How it is computed. Every filter is symmetric, so mirroring the input once
// (the pixels or samples a tile reads, padded by mirrored copies on every side)
// and then filtering without any edge rule gives the same figures as mirroring
// at every stage. A picture tile goes down its rows once, one plane per
// channel: each new row of pixels gives a row of residuals and textures (and
// each pixel's lean and infinities, kept as a code byte), each new texture row
// one row of inverse textures, held in a ring of 16 rows whose 15-row column
// sums slide down; a 15-wide sum slides along each row. The inverse textures
// are integers in units of 2^-20, so the sums are exact whatever their order.
// Grey tiles keep the squared residuals (integers) in that ring instead, and
// their 9-row column sums and 9-wide sums slide the same way.
// The loops are written for the vectoriser and compiled twice: for any x86-64
// and, used where the processor has it, for 256-bit lanes. Both give the same
// bits: integer arithmetic, and float operations that are each correctly
// rounded (no contraction into fused multiply-adds).
#include "engine/cost.h"
#include "base/harness.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define NIMBROOK_COST_AVX2 1
#endif

namespace nimbrook
{

int32_t cost_portable_only;

constexpr float picture_epsilon = 0.01f; // a smooth spot (t = 0) costs 100, busy ones well below 1
constexpr float sound_epsilon = 0.01f;
constexpr float colour_lean = 1.2f; // the cost of the direction towards the other channels, divided
constexpr int32_t texture_halo = 8; // texture the 3x3 and 15x15 averages reach
constexpr int32_t inverse_halo = 7; // inverse texture the 15x15 (15) average reaches
constexpr float fixed_one = 1048576.0f; // 2^20: inverse textures as integers

// i mirrored into 0 .. n-1 (repeatedly, for n smaller than the reach).
static inline int64_t mirror(int64_t i, int64_t n)
{
    while (i < 0 || i >= n)
        i = i < 0 ? -i - 1 : 2 * n - 1 - i;
    return i;
}

static inline uint8_t *align64(uint8_t *p)
{
    return reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(p) + 63) & ~uintptr_t{63});
}

// Takes n items of T from a workspace cursor, 64-byte aligned.
template <typename T> static inline T *carve(uint8_t *&at, int64_t n)
{
    at = align64(at);
    T *p = reinterpret_cast<T *>(at);
    at += n * static_cast<int64_t>(sizeof(T));
    return p;
}

static inline bool use_avx2()
{
#ifdef NIMBROOK_COST_AVX2
    if (cost_portable_only) return false;
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// ---- Pictures ---------------------------------------------------------------------

constexpr int32_t pixel_pad = cost_picture_halo; // mirrored columns on each side of a tile
constexpr int32_t ring_rows = 16;                // inverse and code rows kept (a power of 2)

// Code bits of a sample, found with its texture and read at its cost.
constexpr uint8_t code_up_wet = 1;   // plus is infinite (flat, or at 255)
constexpr uint8_t code_down_wet = 2; // minus is infinite (flat, or at 0)
constexpr uint8_t code_lean_up = 4;  // lean > 0: +1 is the cheaper
constexpr uint8_t code_lean_down = 8;

// A tile's rings in its workspace: planes of padded width `pad` (columns
// left - 9 .. left + columns + 8 at 0 .. pad - 1), one per channel.
struct picture_rings {
    int64_t pad;
    int16_t *pixels;   // 4 rows (row & 3) x channels x pad
    int16_t *texture;  // 4 rows x channels x pad
    int16_t *residual; // channels x pad: the newest row's k
    int32_t *column3;  // pad: a texture plane's 3-row column sums
    int32_t *inverse;  // ring_rows rows x channels x pad
    uint8_t *code;     // ring_rows rows x channels x pad
    int32_t *column15; // channels x pad: 15-row column sums of the inverse textures
    int64_t *prefix;   // pad + 1: a channel's column sums summed along the row
    float *up_plane;   // channels x pad: a row of results, one plane per channel
    float *down_plane;
    float *up; // columns x channels: the same interleaved
    float *down;
};

static int64_t picture_ring_bytes(int64_t columns, int64_t channels)
{
    const int64_t pad = columns + 2 * pixel_pad;
    return 14 * 64 + 4 * channels * pad * 2 * 2 + channels * pad * 2 + pad * 4 +
           ring_rows * channels * pad * (4 + 1) + channels * pad * 4 + (pad + 1) * 8 +
           2 * channels * pad * 4 + 2 * columns * channels * 4;
}

static picture_rings carve_rings(void *workspace, int64_t columns, int64_t channels)
{
    picture_rings g;
    uint8_t *at = static_cast<uint8_t *>(workspace);
    g.pad = columns + 2 * pixel_pad;
    g.pixels = carve<int16_t>(at, 4 * channels * g.pad);
    g.texture = carve<int16_t>(at, 4 * channels * g.pad);
    g.residual = carve<int16_t>(at, channels * g.pad);
    g.column3 = carve<int32_t>(at, g.pad);
    g.inverse = carve<int32_t>(at, ring_rows * channels * g.pad);
    g.code = carve<uint8_t>(at, ring_rows * channels * g.pad);
    g.column15 = carve<int32_t>(at, channels * g.pad);
    g.prefix = carve<int64_t>(at, g.pad + 1);
    g.up_plane = carve<float>(at, channels * g.pad);
    g.down_plane = carve<float>(at, channels * g.pad);
    g.up = carve<float>(at, columns * channels);
    g.down = carve<float>(at, columns * channels);
    return g;
}

struct picture_tile {
    const uint8_t *rows;
    int64_t stride;
    int64_t width, height;
    int64_t first, count, left, columns;
    float *plus, *minus;
    int64_t origin, pitch, size;
};

// Row r of the padded planes (r mirrored into the picture): plane c of ring
// slot r & 3 gets the pixels of columns left - 9 .. left + columns + 8.
template <int CH>
[[gnu::always_inline]] static inline void load_pixels(const picture_tile &t, const picture_rings &g,
                                                      int64_t r)
{
    // the row at pixel left; column x's channel c at (x - left) * CH + c
    const uint8_t *src = t.rows + (mirror(r, t.height) - t.first) * t.stride;
    int16_t *dst = g.pixels + (r & 3) * CH * g.pad;
    const int64_t x0 = t.left - pixel_pad;
    int64_t lo = -x0 > 0 ? -x0 : 0;                           // first column inside
    int64_t hi = t.width - x0 < g.pad ? t.width - x0 : g.pad; // and past the last
    if (hi < lo) hi = lo;
    for (int64_t j = 0; j < lo; ++j) {
        const int64_t x = mirror(x0 + j, t.width) - t.left;
        for (int c = 0; c < CH; ++c)
            dst[c * g.pad + j] = src[x * CH + c];
    }
    const uint8_t *s = src + (x0 + lo - t.left) * CH;
    if (CH == 1) {
        int16_t *d = dst + lo;
        for (int64_t j = 0; j < hi - lo; ++j)
            d[j] = s[j];
    } else {
        int16_t *d0 = dst + lo, *d1 = dst + g.pad + lo, *d2 = dst + 2 * g.pad + lo;
        for (int64_t j = 0; j < hi - lo; ++j) {
            d0[j] = s[3 * j];
            d1[j] = s[3 * j + 1];
            d2[j] = s[3 * j + 2];
        }
    }
    for (int64_t j = hi; j < g.pad; ++j) {
        const int64_t x = mirror(x0 + j, t.width) - t.left;
        for (int c = 0; c < CH; ++c)
            dst[c * g.pad + j] = src[x * CH + c];
    }
}

// The high-pass residual K * x at column j of pixel rows p0, p1, p2 (above,
// at, below).
[[gnu::always_inline]] static inline int32_t residual_at(const int16_t *p0, const int16_t *p1,
                                                         const int16_t *p2, int64_t j)
{
    return 2 * (p0[j] + p2[j] + p1[j - 1] + p1[j + 1]) -
           (p0[j - 1] + p0[j + 1] + p2[j - 1] + p2[j + 1]) - 4 * p1[j];
}

// The infinities of the sample at column j of row p1: both ways where its 3x3
// neighbourhood is flat, up at 255, down at 0.
[[gnu::always_inline]] static inline uint8_t wet_code(const int16_t *p0, const int16_t *p1,
                                                      const int16_t *p2, int64_t j)
{
    const int32_t s = p1[j];
    const bool flat = (p0[j - 1] == s) & (p0[j] == s) & (p0[j + 1] == s) & (p1[j - 1] == s) &
                      (p1[j + 1] == s) & (p2[j - 1] == s) & (p2[j] == s) & (p2[j + 1] == s);
    return static_cast<uint8_t>((flat | (s == 255)) * code_up_wet +
                                (flat | (s == 0)) * code_down_wet);
}

// Texture row r from pixel rows r - 1 .. r + 1 (columns 1 .. pad - 2), and,
// for a row of the tile, its code bytes.
template <int CH>
[[gnu::always_inline]] static inline void make_texture(const picture_tile &t,
                                                       const picture_rings &g, int64_t r)
{
    const int64_t pad = g.pad, n = pad - 2;
    for (int c = 0; c < CH; ++c) {
        const int16_t *p0 = g.pixels + ((r - 1) & 3) * CH * pad + c * pad + 1;
        const int16_t *p1 = g.pixels + (r & 3) * CH * pad + c * pad + 1;
        const int16_t *p2 = g.pixels + ((r + 1) & 3) * CH * pad + c * pad + 1;
        int16_t *k = g.residual + c * pad + 1;
        for (int64_t j = 0; j < n; ++j)
            k[j] = static_cast<int16_t>(residual_at(p0, p1, p2, j));
    }
    int16_t *out = g.texture + (r & 3) * CH * pad + 1;
    if (CH == 1) {
        const int16_t *k = g.residual + 1;
        for (int64_t j = 0; j < n; ++j)
            out[j] = static_cast<int16_t>(std::abs(k[j]));
    } else {
        // one loop per plane: a loop writing all three would need more
        // run-time overlap checks than the vectoriser makes
        const int16_t *kb = g.residual + 1, *kg = kb + pad, *kr = kg + pad;
        int32_t *across = g.column3 + 1;
        for (int64_t j = 0; j < n; ++j)
            across[j] = std::abs(kg[j] - kb[j]) + std::abs(kr[j] - kg[j]);
        for (int c = 0; c < 3; ++c) {
            const int16_t *k = g.residual + c * pad + 1;
            int16_t *o = out + c * pad;
            for (int64_t j = 0; j < n; ++j)
                o[j] = static_cast<int16_t>(2 * std::abs(k[j]) + across[j]);
        }
    }
    if (r < t.first || r >= t.first + t.count) return;
    // the tile's columns: pad columns 9 .. 9 + columns - 1
    const int64_t m = t.columns;
    for (int c = 0; c < CH; ++c) {
        const int16_t *p0 = g.pixels + ((r - 1) & 3) * CH * pad + c * pad + pixel_pad;
        const int16_t *p1 = g.pixels + (r & 3) * CH * pad + c * pad + pixel_pad;
        const int16_t *p2 = g.pixels + ((r + 1) & 3) * CH * pad + c * pad + pixel_pad;
        const int16_t *kb = g.residual + pixel_pad, *kg = kb + pad, *kr = kg + pad;
        const int16_t *kc = g.residual + c * pad + pixel_pad;
        uint8_t *code = g.code + (r & (ring_rows - 1)) * CH * pad + c * pad + pixel_pad;
        for (int64_t j = 0; j < m; ++j) {
            uint8_t b = wet_code(p0, p1, p2, j);
            if (CH == 3) {
                const int32_t lean = 3 * kc[j] - (kb[j] + kg[j] + kr[j]);
                b = static_cast<uint8_t>(b + (lean > 0) * code_lean_up +
                                         (lean < 0) * code_lean_down);
            }
            code[j] = b;
        }
    }
}

// Inverse texture row r from texture rows r - 1 .. r + 1 (columns 2 .. pad - 3).
template <int CH>
[[gnu::always_inline]] static inline void make_inverse(const picture_rings &g, int64_t r)
{
    const int64_t pad = g.pad;
    const float scale = CH == 1 ? 1.0f / 9.0f : 1.0f / 36.0f;
    for (int c = 0; c < CH; ++c) {
        const int16_t *t0 = g.texture + ((r - 1) & 3) * CH * pad + c * pad;
        const int16_t *t1 = g.texture + (r & 3) * CH * pad + c * pad;
        const int16_t *t2 = g.texture + ((r + 1) & 3) * CH * pad + c * pad;
        int32_t *col = g.column3;
        for (int64_t j = 1; j < pad - 1; ++j)
            col[j] = t0[j] + t1[j] + t2[j];
        int32_t *out = g.inverse + (r & (ring_rows - 1)) * CH * pad + c * pad;
        for (int64_t j = 2; j < pad - 2; ++j) {
            const int32_t sum = col[j - 1] + col[j] + col[j + 1];
            const float v = 1.0f / (static_cast<float>(sum) * scale + picture_epsilon);
            out[j] = static_cast<int32_t>(v * fixed_one + 0.5f);
        }
    }
}

// prefix[k] = col[0] + ... + col[k - 1] for k = 0 .. count: a sum of any
// stretch of columns is then one difference.
[[gnu::always_inline]] static inline void prefix_sums(const int32_t *col, int64_t count,
                                                      int64_t *prefix)
{
    int64_t run = 0;
    prefix[0] = 0;
    for (int64_t k = 0; k < count; ++k) {
        run += col[k];
        prefix[k + 1] = run;
    }
}

// The costs of tile row r, from the column sums and the row's codes.
template <int CH>
[[gnu::always_inline]] static inline void make_costs(const picture_tile &t, const picture_rings &g,
                                                     int64_t r)
{
    const int64_t pad = g.pad, m = t.columns;
    const float area = 1.0f / (225.0f * fixed_one);
    // a row inside [0, size) goes straight to the caller's costs
    const int64_t at = t.origin + (r - t.first) * t.pitch;
    const bool whole = at >= 0 && at + m * CH <= t.size;
    float *out_up = whole ? t.plus + at : g.up, *out_down = whole ? t.minus + at : g.down;
    for (int c = 0; c < CH; ++c) {
        // the 15 column sums around pad column 9 + j: prefix[j + 17] - prefix[j + 2]
        int64_t *prefix = g.prefix;
        prefix_sums(g.column15 + c * pad, m + 16, prefix);
        const uint8_t *code = g.code + (r & (ring_rows - 1)) * CH * pad + c * pad + pixel_pad;
        float *up = CH == 1 ? out_up : g.up_plane + c * pad;
        float *down = CH == 1 ? out_down : g.down_plane + c * pad;
        for (int64_t j = 0; j < m; ++j) {
            // the sum (below 2^35) as a double, exactly, through its bits: so
            // it rounds to float once, as a direct conversion would
            const uint64_t sum = static_cast<uint64_t>(prefix[j + 17] - prefix[j + 2]);
            const double exact =
                std::bit_cast<double>(sum | 0x4330000000000000u) - 4503599627370496.0;
            const float x = static_cast<float>(exact) * area;
            const uint8_t b = code[j];
            float u = x, d = x;
            if (CH == 3) {
                const float cheap = x / colour_lean, dear = x * colour_lean;
                u = b & code_lean_up ? cheap : b & code_lean_down ? dear : x;
                d = b & code_lean_down ? cheap : b & code_lean_up ? dear : x;
            }
            up[j] = b & code_up_wet ? INFINITY : u;
            down[j] = b & code_down_wet ? INFINITY : d;
        }
    }
    if (CH == 3) {
        const float *u0 = g.up_plane, *u1 = u0 + pad, *u2 = u1 + pad;
        const float *d0 = g.down_plane, *d1 = d0 + pad, *d2 = d1 + pad;
        float *up = out_up, *down = out_down;
        for (int64_t j = 0; j < m; ++j) {
            up[3 * j] = u0[j];
            up[3 * j + 1] = u1[j];
            up[3 * j + 2] = u2[j];
        }
        for (int64_t j = 0; j < m; ++j) {
            down[3 * j] = d0[j];
            down[3 * j + 1] = d1[j];
            down[3 * j + 2] = d2[j];
        }
    }
    if (whole) return;
    // the row's samples, clipped to [0, size)
    int64_t a = -at, b = t.size - at;
    if (a < 0) a = 0;
    if (b > m * CH) b = m * CH;
    if (b <= a) return;
    std::memcpy(t.plus + at + a, g.up + a, static_cast<size_t>(b - a) * sizeof(float));
    std::memcpy(t.minus + at + a, g.down + a, static_cast<size_t>(b - a) * sizeof(float));
}

// Grey levels: cost = 1 / (mean over 9x9 of (k / 4)^2 + picture_epsilon), the
// inverse of the residual's local variance. The squares of a row's residuals
// go into the inverse ring (integers, so the 9-row column sums slide exactly),
// the column sums into column15, and a prefix sum along the row gives the
// 9-wide sums.
constexpr int32_t variance_reach = 4;                    // 9x9 window: 4 rows each side
constexpr float variance_scale = 1.0f / (81.0f * 16.0f); // the mean of (k / 4)^2

// Square row r from pixel rows r - 1 .. r + 1 (columns 1 .. pad - 2), and, for
// a row of the tile, its code bytes.
[[gnu::always_inline]] static inline void make_squares(const picture_tile &t,
                                                       const picture_rings &g, int64_t r)
{
    const int64_t pad = g.pad, n = pad - 2;
    const int16_t *p0 = g.pixels + ((r - 1) & 3) * pad + 1;
    const int16_t *p1 = g.pixels + (r & 3) * pad + 1;
    const int16_t *p2 = g.pixels + ((r + 1) & 3) * pad + 1;
    int32_t *sq = g.inverse + (r & (ring_rows - 1)) * pad + 1;
    for (int64_t j = 0; j < n; ++j) {
        const int32_t k = residual_at(p0, p1, p2, j);
        sq[j] = k * k;
    }
    if (r < t.first || r >= t.first + t.count) return;
    const int64_t m = t.columns, o = pixel_pad - 1; // pad column 9: the tile's first
    uint8_t *code = g.code + (r & (ring_rows - 1)) * pad + pixel_pad;
    for (int64_t j = 0; j < m; ++j)
        code[j] = wet_code(p0 + o, p1 + o, p2 + o, j);
}

// The grey costs of tile row r from the 9-row column sums and the row's codes.
[[gnu::always_inline]] static inline void make_variance_costs(const picture_tile &t,
                                                              const picture_rings &g, int64_t r)
{
    const int64_t m = t.columns;
    const int64_t at = t.origin + (r - t.first) * t.pitch;
    const bool whole = at >= 0 && at + m <= t.size;
    float *up = whole ? t.plus + at : g.up, *down = whole ? t.minus + at : g.down;
    // the 9 column sums around pad column 9 + j: prefix[j + 14] - prefix[j + 5]
    int64_t *prefix = g.prefix;
    prefix_sums(g.column15, m + 13, prefix);
    const uint8_t *code = g.code + (r & (ring_rows - 1)) * g.pad + pixel_pad;
    for (int64_t j = 0; j < m; ++j) {
        // at most 81 * 4080^2 < 2^31
        const int32_t sum = static_cast<int32_t>(prefix[j + 14] - prefix[j + 5]);
        const float x = 1.0f / (static_cast<float>(sum) * variance_scale + picture_epsilon);
        const uint8_t b = code[j];
        up[j] = b & code_up_wet ? INFINITY : x;
        down[j] = b & code_down_wet ? INFINITY : x;
    }
    if (whole) return;
    int64_t a = -at, e = t.size - at;
    if (a < 0) a = 0;
    if (e > m) e = m;
    if (e <= a) return;
    std::memcpy(t.plus + at + a, g.up + a, static_cast<size_t>(e - a) * sizeof(float));
    std::memcpy(t.minus + at + a, g.down + a, static_cast<size_t>(e - a) * sizeof(float));
}

[[gnu::always_inline]] static inline void variance_body(const picture_tile &t, void *workspace)
{
    const picture_rings g = carve_rings(workspace, t.columns, 1);
    const int64_t pad = g.pad;
    const int64_t top = t.first, end = t.first + t.count, reach = variance_reach;
    // square rows top - 4 .. end + 3 from pixel rows top - 5 .. end + 4
    load_pixels<1>(t, g, top - reach - 1);
    load_pixels<1>(t, g, top - reach);
    // the square rows' edge columns are never made: zeros, so that the
    // column sums may run over whole rows
    for (int64_t i = 0; i < ring_rows; ++i) {
        int32_t *sq = g.inverse + i * pad;
        sq[0] = sq[pad - 1] = 0;
    }
    int32_t *col = g.column15;
    for (int64_t i = 0; i < pad; ++i)
        col[i] = 0;
    for (int64_t r = top - reach; r <= top + reach; ++r) {
        load_pixels<1>(t, g, r + 1);
        make_squares(t, g, r);
        const int32_t *sq = g.inverse + (r & (ring_rows - 1)) * pad;
        for (int64_t i = 0; i < pad; ++i)
            col[i] += sq[i];
    }
    make_variance_costs(t, g, top);
    for (int64_t r = top + 1; r < end; ++r) {
        load_pixels<1>(t, g, r + reach + 1);
        make_squares(t, g, r + reach);
        const int32_t *come = g.inverse + ((r + reach) & (ring_rows - 1)) * pad;
        const int32_t *gone = g.inverse + ((r - reach - 1) & (ring_rows - 1)) * pad;
        for (int64_t i = 0; i < pad; ++i)
            col[i] += come[i] - gone[i];
        make_variance_costs(t, g, r);
    }
}

template <int CH>
[[gnu::always_inline]] static inline void tile_body(const picture_tile &t, void *workspace)
{
    const picture_rings g = carve_rings(workspace, t.columns, CH);
    const int64_t pad = g.pad;
    const int64_t top = t.first, end = t.first + t.count;
    // texture rows top - 8 .. end + 7, inverse rows top - 7 .. end + 6
    // lambdas would not take the 256-bit target: plain loops only
    load_pixels<CH>(t, g, top - cost_picture_halo);
    load_pixels<CH>(t, g, top - cost_picture_halo + 1);
    int64_t textured = top - texture_halo - 1; // the last texture row made
    // the inverse rows' edge columns are never made: zeros, so that the
    // column sums may run over whole rows
    for (int64_t i = 0; i < ring_rows * CH; ++i) {
        int32_t *inv = g.inverse + i * pad;
        inv[0] = inv[1] = inv[pad - 2] = inv[pad - 1] = 0;
    }
    int32_t *col = g.column15;
    for (int64_t i = 0; i < CH * pad; ++i)
        col[i] = 0;
    for (int64_t r = top - inverse_halo; r <= top + inverse_halo; ++r) {
        for (; textured < r + 1; ++textured) {
            load_pixels<CH>(t, g, textured + 2);
            make_texture<CH>(t, g, textured + 1);
        }
        make_inverse<CH>(g, r);
        const int32_t *inv = g.inverse + (r & (ring_rows - 1)) * CH * pad;
        for (int64_t i = 0; i < CH * pad; ++i)
            col[i] += inv[i];
    }
    make_costs<CH>(t, g, top);
    for (int64_t r = top + 1; r < end; ++r) {
        for (; textured < r + inverse_halo + 1; ++textured) {
            load_pixels<CH>(t, g, textured + 2);
            make_texture<CH>(t, g, textured + 1);
        }
        make_inverse<CH>(g, r + inverse_halo);
        const int32_t *come = g.inverse + ((r + inverse_halo) & (ring_rows - 1)) * CH * pad;
        const int32_t *gone = g.inverse + ((r - inverse_halo - 1) & (ring_rows - 1)) * CH * pad;
        for (int64_t i = 0; i < CH * pad; ++i)
            col[i] += come[i] - gone[i];
        make_costs<CH>(t, g, r);
    }
}

static void tile_grey(const picture_tile &t, void *w)
{
    variance_body(t, w);
}
static void tile_colour(const picture_tile &t, void *w)
{
    tile_body<3>(t, w);
}
#ifdef NIMBROOK_COST_AVX2
__attribute__((target("avx2"))) static void tile_grey_avx2(const picture_tile &t, void *w)
{
    variance_body(t, w);
}
__attribute__((target("avx2"))) static void tile_colour_avx2(const picture_tile &t, void *w)
{
    tile_body<3>(t, w);
}
#endif

int64_t picture_tile_workspace_bytes(int32_t columns, int32_t channels)
{
    return picture_ring_bytes(columns, channels);
}

void picture_cost_tile(const uint8_t *rows, int64_t stride, int32_t width, int32_t height,
                       int32_t channels, int32_t first, int32_t count, int32_t left,
                       int32_t columns, float *plus, float *minus, int64_t origin, int64_t pitch,
                       int64_t size, void *workspace)
{
    if (count <= 0 || columns <= 0) return;
    const picture_tile t{rows,    stride, width, height, first, count, left,
                         columns, plus,   minus, origin, pitch, size};
#ifdef NIMBROOK_COST_AVX2
    if (use_avx2()) {
        if (channels == 1)
            tile_grey_avx2(t, workspace);
        else
            tile_colour_avx2(t, workspace);
        return;
    }
#endif
    if (channels == 1)
        tile_grey(t, workspace);
    else
        tile_colour(t, workspace);
}

int64_t picture_cost_workspace_bytes(int32_t width, int32_t channels, int32_t count)
{
    (void)count; // a band goes down its rows with rings of rows
    return picture_ring_bytes(width, channels);
}

void picture_costs(const uint8_t *rows, int64_t stride, int32_t width, int32_t height,
                   int32_t channels, int32_t first, int32_t count, float *plus, float *minus,
                   void *workspace)
{
    const int64_t row = int64_t{width} * channels;
    picture_cost_tile(rows, stride, width, height, channels, first, count, 0, width, plus, minus, 0,
                      row, row * count, workspace);
}

// ---- Sound --------------------------------------------------------------------------

int64_t sound_cost_workspace_bytes(int32_t channels, int64_t count)
{
    (void)channels; // the channels are done one after another
    const int64_t n = count + 2 * cost_sound_halo;
    return 6 * 64 + 4 * n * 5;
}

template <int W>
[[gnu::always_inline]] static inline void sound_body(const uint8_t *frames, int64_t ch,
                                                     int64_t total, int64_t first, int64_t count,
                                                     float *plus, float *minus, void *workspace)
{
    constexpr int32_t top = W == 1 ? 255 : 32767, bottom = W == 1 ? 0 : -32768;
    constexpr int64_t halo = cost_sound_halo;
    const int64_t n = count + 2 * halo; // values of frames first - 11 .. first + count + 10
    uint8_t *at = static_cast<uint8_t *>(workspace);
    int32_t *values = carve<int32_t>(at, n);
    int32_t *residual = carve<int32_t>(at, n);
    int32_t *inverse = carve<int32_t>(at, n);
    float *ups = carve<float>(at, n), *downs = carve<float>(at, n);
    const float mean = 1.0f / (15.0f * fixed_one);
    // frames first - halo + i, mirrored: the part inside the sound, then the ends
    int64_t lo = halo - first > 0 ? halo - first : 0;
    int64_t hi = total - first + halo < n ? total - first + halo : n;
    if (hi < lo) hi = lo;
    for (int64_t c = 0; c < ch; ++c) {
        auto sample = [&](int64_t f) -> int32_t {
            const uint8_t *p = frames + ((f - first) * ch + c) * W;
            return W == 1 ? p[0] : static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
        };
        for (int64_t i = 0; i < lo; ++i)
            values[i] = sample(mirror(first - halo + i, total));
        {
            const uint8_t *p = frames + ((lo - halo) * ch + c) * W;
            const int64_t step = ch * W;
            for (int64_t i = lo; i < hi; ++i, p += step)
                values[i] =
                    W == 1 ? p[0] : static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
        }
        for (int64_t i = hi; i < n; ++i)
            values[i] = sample(mirror(first - halo + i, total));
        // e at 2 .. n - 3, its 5-average's inverse at 4 .. n - 5
        for (int64_t i = 2; i < n - 2; ++i)
            residual[i] = std::abs(6 * values[i] + values[i - 2] - 4 * values[i - 1] -
                                   4 * values[i + 1] + values[i + 2]);
        for (int64_t i = 4; i < n - 4; ++i) {
            const int32_t sum =
                residual[i - 2] + residual[i - 1] + residual[i] + residual[i + 1] + residual[i + 2];
            const float g = 1.0f / (static_cast<float>(sum) / 5.0f + sound_epsilon);
            inverse[i] = static_cast<int32_t>(g * fixed_one + 0.5f);
        }
        // 15 inverse averages sum below 2^31: exact in 32 bits, in any order
        const int32_t *v = values + halo, *inv = inverse + halo;
        for (int64_t f = 0; f < count; ++f) {
            int32_t sum = 0;
            for (int64_t d = -inverse_halo; d <= inverse_halo; ++d)
                sum += inv[f + d];
            const int32_t s = v[f];
            const bool flat = (v[f - 2] == s) & (v[f - 1] == s) & (v[f + 1] == s) & (v[f + 2] == s);
            const float cost = static_cast<float>(sum) * mean;
            ups[f] = (flat | (s == top)) ? INFINITY : cost;
            downs[f] = (flat | (s == bottom)) ? INFINITY : cost;
        }
        float *up = plus + c, *down = minus + c;
        for (int64_t f = 0; f < count; ++f) {
            up[f * ch] = ups[f];
            down[f * ch] = downs[f];
        }
    }
}

static void sound_8(const uint8_t *f, int64_t ch, int64_t total, int64_t first, int64_t count,
                    float *plus, float *minus, void *w)
{
    sound_body<1>(f, ch, total, first, count, plus, minus, w);
}
static void sound_16(const uint8_t *f, int64_t ch, int64_t total, int64_t first, int64_t count,
                     float *plus, float *minus, void *w)
{
    sound_body<2>(f, ch, total, first, count, plus, minus, w);
}
#ifdef NIMBROOK_COST_AVX2
__attribute__((target("avx2"))) static void sound_8_avx2(const uint8_t *f, int64_t ch,
                                                         int64_t total, int64_t first,
                                                         int64_t count, float *plus, float *minus,
                                                         void *w)
{
    sound_body<1>(f, ch, total, first, count, plus, minus, w);
}
__attribute__((target("avx2"))) static void sound_16_avx2(const uint8_t *f, int64_t ch,
                                                          int64_t total, int64_t first,
                                                          int64_t count, float *plus, float *minus,
                                                          void *w)
{
    sound_body<2>(f, ch, total, first, count, plus, minus, w);
}
#endif

void sound_costs(const uint8_t *frames, int32_t width, int32_t channels, int64_t total,
                 int64_t first, int64_t count, float *plus, float *minus, void *workspace)
{
    if (count <= 0) return;
#ifdef NIMBROOK_COST_AVX2
    if (use_avx2()) {
        (width == 1 ? sound_8_avx2 : sound_16_avx2)(frames, channels, total, first, count, plus,
                                                    minus, workspace);
        return;
    }
#endif
    (width == 1 ? sound_8 : sound_16)(frames, channels, total, first, count, plus, minus,
                                      workspace);
}

// ---- Colour-mapped pictures and steering ------------------------------------------

void palette_costs(const uint8_t *indices, int64_t count, const float *entry_cost, float *cost)
{
    for (int64_t i = 0; i < count; ++i)
        cost[i] = entry_cost[indices[i]];
}

void steer_costs(const int8_t *changes, int32_t width, int32_t height, int32_t channels,
                 int32_t first, int32_t count, float *plus, float *minus)
{
    const int64_t w = width, ch = channels, row_samples = w * ch;
    for (int64_t r = first; r < first + count; ++r) {
        const int8_t *here = changes + (r - first) * row_samples;
        const int8_t *above = r > 0 ? here - row_samples : nullptr;
        const int8_t *below = r + 1 < height ? here + row_samples : nullptr;
        for (int64_t x = 0; x < w; ++x) {
            int32_t pixel = 0;
            for (int64_t c = 0; c < ch; ++c)
                pixel += here[x * ch + c];
            for (int64_t c = 0; c < ch; ++c) {
                const int64_t s = x * ch + c;
                int32_t d = pixel - here[s];
                if (x > 0) d += here[s - ch];
                if (x + 1 < w) d += here[s + ch];
                if (above) d += above[s];
                if (below) d += below[s];
                const int64_t i = (r - first) * row_samples + s;
                if (d > 0) plus[i] /= cost_steer_factor;
                if (d < 0) minus[i] /= cost_steer_factor;
            }
        }
    }
}

} // namespace nimbrook
