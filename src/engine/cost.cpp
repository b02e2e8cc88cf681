// Costs of change for pictures, sound and colour-mapped pictures, and the
// steering of change directions. Every stage is a function of absolute
// positions, with the picture or sound mirrored at its edges (-1 -> 0, -2 -> 1,
// n -> n-1), and every sum is taken in a fixed order, so a band's figures are
// bit for bit those of the whole file. Holds no state.
//
// Pictures: a high-pass residual k = K * x with
//     K = [[-1, 2, -1], [2, -4, 2], [-1, 2, -1]]
// gives a texture t per sample: |k| for grey levels; for colour, channel c sees
// the other channels through the residuals of the channel differences,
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
#include "engine/cost.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace nimbrook
{

constexpr float picture_epsilon = 0.01f; // a smooth spot (t = 0) costs 100, busy ones well below 1
constexpr float sound_epsilon = 0.01f;
constexpr float colour_lean = 1.5f; // the cost of the direction towards the other channels, divided
constexpr int32_t texture_halo = 8; // rows of texture the 3x3 and 15x15 averages need
constexpr int32_t inverse_halo = 7; // rows of inverse texture the 15x15 average needs
constexpr float fixed_one = 1048576.0f; // 2^20: inverse textures as integers

// i mirrored into 0 .. n-1 (repeatedly, for n smaller than the reach).
static inline int64_t mirror(int64_t i, int64_t n)
{
    while (i < 0 || i >= n)
        i = i < 0 ? -i - 1 : 2 * n - 1 - i;
    return i;
}

static inline float *align_floats(void *p)
{
    return reinterpret_cast<float *>((reinterpret_cast<uintptr_t>(p) + 63) & ~uintptr_t{63});
}

int64_t picture_cost_workspace_bytes(int32_t width, int32_t channels, int32_t count)
{
    const int64_t row = int64_t{width} * channels * 4;
    return 3 * 64 + row * (count + 2 * texture_halo) + row * (count + 2 * inverse_halo) +
           (int64_t{width} + 2 * inverse_halo) * channels * 8;
}

// K * x at column x of channel c, the three rows given, xl and xr the mirrored
// neighbouring columns.
static inline int32_t high_pass(const uint8_t *p0, const uint8_t *p1, const uint8_t *p2, int64_t xl,
                                int64_t x, int64_t xr, int32_t channels, int32_t c)
{
    const int64_t l = xl * channels + c, m = x * channels + c, r = xr * channels + c;
    return 2 * (p0[m] + p2[m] + p1[l] + p1[r]) - (p0[l] + p0[r] + p2[l] + p2[r]) - 4 * p1[m];
}

void picture_costs(const uint8_t *rows, int64_t stride, int32_t width, int32_t height,
                   int32_t channels, int32_t first, int32_t count, float *plus, float *minus,
                   void *workspace)
{
    const int64_t w = width, h = height, ch = channels, row_samples = w * ch;
    auto row = [&](int64_t r) { return rows + (mirror(r, h) - first) * stride; };

    const int64_t t_top = first - texture_halo < 0 ? 0 : first - texture_halo;
    const int64_t t_end = first + count + texture_halo > h ? h : first + count + texture_halo;
    const int64_t g_top = first - inverse_halo < 0 ? 0 : first - inverse_halo;
    const int64_t g_end = first + count + inverse_halo > h ? h : first + count + inverse_halo;
    int32_t *texture = reinterpret_cast<int32_t *>(align_floats(workspace));
    int32_t *inverse =
        reinterpret_cast<int32_t *>(align_floats(texture + (t_end - t_top) * row_samples));
    int64_t *padded =
        reinterpret_cast<int64_t *>(align_floats(inverse + (g_end - g_top) * row_samples));

    // texture, times 4 for colour (integers, exact)
    for (int64_t r = t_top; r < t_end; ++r) {
        const uint8_t *p0 = row(r - 1), *p1 = row(r), *p2 = row(r + 1);
        int32_t *out = texture + (r - t_top) * row_samples;
        for (int64_t x = 0; x < w; ++x) {
            const int64_t xl = mirror(x - 1, w), xr = mirror(x + 1, w);
            if (ch == 1) {
                out[x] = std::abs(high_pass(p0, p1, p2, xl, x, xr, 1, 0));
                continue;
            }
            const int32_t kb = high_pass(p0, p1, p2, xl, x, xr, 3, 0);
            const int32_t kg = high_pass(p0, p1, p2, xl, x, xr, 3, 1);
            const int32_t kr = high_pass(p0, p1, p2, xl, x, xr, 3, 2);
            const int32_t across = std::abs(kg - kb) + std::abs(kr - kg);
            out[3 * x] = 2 * std::abs(kb) + across;
            out[3 * x + 1] = 2 * std::abs(kg) + across;
            out[3 * x + 2] = 2 * std::abs(kr) + across;
        }
    }

    // 1 / (3x3 average + epsilon), in units of 2^-20 (at most 100 * 2^20: the
    // 15x15 sums below are exact integers, whatever the order)
    const float scale = ch == 1 ? 1.0f / 9.0f : 1.0f / 36.0f;
    for (int64_t r = g_top; r < g_end; ++r) {
        const int32_t *t0 = texture + (mirror(r - 1, h) - t_top) * row_samples;
        const int32_t *t1 = texture + (r - t_top) * row_samples;
        const int32_t *t2 = texture + (mirror(r + 1, h) - t_top) * row_samples;
        int32_t *out = inverse + (r - g_top) * row_samples;
        for (int64_t x = 0; x < w; ++x) {
            const int64_t l = mirror(x - 1, w) * ch, m = x * ch, rr = mirror(x + 1, w) * ch;
            for (int64_t c = 0; c < ch; ++c) {
                const int32_t sum = t0[l + c] + t0[m + c] + t0[rr + c] + t1[l + c] + t1[m + c] +
                                    t1[rr + c] + t2[l + c] + t2[m + c] + t2[rr + c];
                const float g = 1.0f / (static_cast<float>(sum) * scale + picture_epsilon);
                out[m + c] = static_cast<int32_t>(g * fixed_one + 0.5f);
            }
        }
    }

    // 15x15 average by sliding sums: the column sums of 15 rows sit in the
    // middle of a padded row (mirrored columns at both ends) and move down a
    // row at a time; along the row a sum of 15 columns moves right.
    const int64_t span = 2 * inverse_halo + 1;
    const float area = 1.0f / (static_cast<float>(span * span) * fixed_one);
    int64_t *middle = padded + inverse_halo * ch;
    auto inverse_row = [&](int64_t r) { return inverse + (mirror(r, h) - g_top) * row_samples; };
    for (int64_t i = 0; i < row_samples; ++i)
        middle[i] = 0;
    for (int64_t d = -inverse_halo; d <= inverse_halo; ++d) {
        const int32_t *src = inverse_row(first + d);
        for (int64_t i = 0; i < row_samples; ++i)
            middle[i] += src[i];
    }
    for (int64_t r = first; r < first + count; ++r) {
        if (r > first) {
            const int32_t *gone = inverse_row(r - inverse_halo - 1);
            const int32_t *come = inverse_row(r + inverse_halo);
            for (int64_t i = 0; i < row_samples; ++i)
                middle[i] += come[i] - gone[i];
        }
        for (int64_t x = -inverse_halo; x < 0; ++x)
            for (int64_t c = 0; c < ch; ++c)
                middle[x * ch + c] = middle[mirror(x, w) * ch + c];
        for (int64_t x = w; x < w + inverse_halo; ++x)
            for (int64_t c = 0; c < ch; ++c)
                middle[x * ch + c] = middle[mirror(x, w) * ch + c];
        float *up = plus + (r - first) * row_samples;
        float *down = minus + (r - first) * row_samples;
        for (int64_t c = 0; c < ch; ++c) {
            int64_t sum = 0;
            for (int64_t d = 0; d < span; ++d)
                sum += padded[d * ch + c];
            for (int64_t x = 0; x < w; ++x) {
                up[x * ch + c] = static_cast<float>(sum) * area;
                sum += padded[(x + span) * ch + c] - padded[x * ch + c];
            }
        }
        const uint8_t *p0 = row(r - 1), *p1 = row(r), *p2 = row(r + 1);
        for (int64_t x = 0; x < w; ++x) {
            const int64_t l = mirror(x - 1, w) * ch, m = x * ch, rr = mirror(x + 1, w) * ch;
            // colour: lean towards the pixel's other channels (see the file head)
            int32_t lean[3] = {0, 0, 0};
            if (ch == 3) {
                const int64_t xl = mirror(x - 1, w), xr = mirror(x + 1, w);
                const int32_t kb = high_pass(p0, p1, p2, xl, x, xr, 3, 0);
                const int32_t kg = high_pass(p0, p1, p2, xl, x, xr, 3, 1);
                const int32_t kr = high_pass(p0, p1, p2, xl, x, xr, 3, 2);
                lean[0] = 2 * kb - kg - kr;
                lean[1] = 2 * kg - kb - kr;
                lean[2] = 2 * kr - kb - kg;
            }
            for (int64_t c = 0; c < ch; ++c) {
                const float v = up[m + c];
                const float v_up = lean[c] > 0   ? v / colour_lean
                                   : lean[c] < 0 ? v * colour_lean
                                                 : v;
                const float v_down = lean[c] < 0   ? v / colour_lean
                                     : lean[c] > 0 ? v * colour_lean
                                                   : v;
                const uint8_t s = p1[m + c];
                const bool flat = p0[l + c] == s && p0[m + c] == s && p0[rr + c] == s &&
                                  p1[l + c] == s && p1[rr + c] == s && p2[l + c] == s &&
                                  p2[m + c] == s && p2[rr + c] == s;
                up[m + c] = flat || s == 255 ? INFINITY : v_up;
                down[m + c] = flat || s == 0 ? INFINITY : v_down;
            }
        }
    }
}

int64_t sound_cost_workspace_bytes(int32_t channels, int64_t count)
{
    (void)channels; // the channels are done one after another
    return 3 * 64 + 4 * (count + 2 * cost_sound_halo) + 4 * (count + 2 * (cost_sound_halo - 2)) +
           4 * (count + 2 * inverse_halo);
}

void sound_costs(const uint8_t *frames, int32_t width, int32_t channels, int64_t total,
                 int64_t first, int64_t count, float *plus, float *minus, void *workspace)
{
    const int64_t ch = channels;
    const int32_t top = width == 1 ? 255 : 32767, bottom = width == 1 ? 0 : -32768;
    constexpr int64_t residual_halo = cost_sound_halo - 2; // the predictor reaches 2 further
    const int64_t e_lo = first - residual_halo < 0 ? 0 : first - residual_halo;
    const int64_t e_end =
        first + count + residual_halo > total ? total : first + count + residual_halo;
    const int64_t g_lo = first - inverse_halo < 0 ? 0 : first - inverse_halo;
    const int64_t g_end =
        first + count + inverse_halo > total ? total : first + count + inverse_halo;
    // values[f - v_lo] is the channel's sample at frame f mirrored, for
    // f = e_lo - 2 .. e_end + 1
    const int64_t v_lo = e_lo - 2, v_end = e_end + 2;
    int32_t *values = reinterpret_cast<int32_t *>(align_floats(workspace));
    int32_t *residual = reinterpret_cast<int32_t *>(align_floats(values + (v_end - v_lo)));
    int32_t *inverse = reinterpret_cast<int32_t *>(align_floats(residual + (e_end - e_lo)));
    const int64_t span = 2 * inverse_halo + 1;
    const float mean = 1.0f / (static_cast<float>(span) * fixed_one);

    for (int64_t c = 0; c < ch; ++c) {
        for (int64_t f = v_lo; f < v_end; ++f) {
            const uint8_t *p = frames + ((mirror(f, total) - first) * ch + c) * width;
            values[f - v_lo] =
                width == 1 ? p[0] : static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
        }
        auto v = [&](int64_t f) { return values[f - v_lo]; };
        for (int64_t f = e_lo; f < e_end; ++f)
            residual[f - e_lo] =
                std::abs(6 * v(f) + v(f - 2) - 4 * v(f - 1) - 4 * v(f + 1) + v(f + 2));
        // 1 / (average + epsilon) in units of 2^-20, so that the sums slide exactly
        for (int64_t f = g_lo; f < g_end; ++f) {
            int32_t sum = 0;
            for (int64_t d = -2; d <= 2; ++d)
                sum += residual[mirror(f + d, total) - e_lo];
            const float g = 1.0f / (static_cast<float>(sum) / 5.0f + sound_epsilon);
            inverse[f - g_lo] = static_cast<int32_t>(g * fixed_one + 0.5f);
        }
        int64_t sum = 0;
        for (int64_t d = -inverse_halo; d <= inverse_halo; ++d)
            sum += inverse[mirror(first + d, total) - g_lo];
        for (int64_t f = first; f < first + count; ++f) {
            if (f > first)
                sum += inverse[mirror(f + inverse_halo, total) - g_lo] -
                       inverse[mirror(f - inverse_halo - 1, total) - g_lo];
            const int32_t s = v(f);
            const bool flat = v(f - 2) == s && v(f - 1) == s && v(f + 1) == s && v(f + 2) == s;
            const float cost = static_cast<float>(sum) * mean;
            const int64_t i = (f - first) * ch + c;
            plus[i] = flat || s == top ? INFINITY : cost;
            minus[i] = flat || s == bottom ? INFINITY : cost;
        }
    }
}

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
            for (int64_t c = 0; c < ch; ++c) {
                const int32_t d = steer_lean(here, above, below, w, ch, x, c);
                const int64_t i = (r - first) * row_samples + x * ch + c;
                if (d > 0) plus[i] /= cost_steer_factor;
                if (d < 0) minus[i] /= cost_steer_factor;
            }
        }
    }
}

} // namespace nimbrook
