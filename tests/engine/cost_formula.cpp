/*
 * Gives each sample two costs, one for raising it and one for lowering it. A high-pass filter
 * measures local activity and its inverse makes busy areas cheap; for colour and sound the
 * inverses are then averaged over a wider window. The last step puts infinity where a sample is at
 * its limit or its neighbourhood is flat. Each stage fills its array before the next starts,
 * because later windows also read ahead of the current position.
 */
#include "cost_formula.h"

#include <cmath>
#include <cstdlib>

namespace cost_formula
{
namespace
{

// Reflection repeats the edge item: with n = 5, -1 gives 0 and 5 gives 4. It loops because a
// window can be wider than the array: with n = 1, -4 goes to 3, -2, 1 and then 0. n must be
// positive, or no index ends the loop.
int64_t mirror(int64_t i, int64_t n)
{
    while (i < 0 || i >= n)
        i = i < 0 ? -i - 1 : 2 * n - 1 - i;
    return i;
}

// Inverses are rounded to integers on this scale, so window sums are exact whatever the order of
// adding. The largest, 1 / 0.01 = 100, becomes about 104.9 million and fits 32 bits.
constexpr float fixed_one = 1048576.0f;

} // namespace

void picture(const std::vector<uint8_t> &pixels, int32_t width, int32_t height, int32_t channels,
             std::vector<float> &plus, std::vector<float> &minus)
{
    const int64_t w = width, h = height, ch = channels, n = w * h * ch;
    auto px = [&](int64_t y, int64_t x, int64_t c) -> int32_t {
        return pixels[static_cast<size_t>((mirror(y, h) * w + mirror(x, w)) * ch + c)];
    };
    auto at = [&](int64_t y, int64_t x, int64_t c) {
        return static_cast<size_t>((mirror(y, h) * w + mirror(x, w)) * ch + c);
    };
    std::vector<int32_t> k(static_cast<size_t>(n)), t(static_cast<size_t>(n)),
        inverse(static_cast<size_t>(n));
    // The weights (2 at the sides, -1 at the corners, -4 in the centre) add up to 0, so constant
    // areas and even slopes give 0.
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x)
            for (int64_t c = 0; c < ch; ++c)
                k[at(y, x, c)] =
                    2 * (px(y - 1, x, c) + px(y + 1, x, c) + px(y, x - 1, c) + px(y, x + 1, c)) -
                    (px(y - 1, x - 1, c) + px(y - 1, x + 1, c) + px(y + 1, x - 1, c) +
                     px(y + 1, x + 1, c)) -
                    4 * px(y, x, c);
    plus.assign(static_cast<size_t>(n), 0.0f);
    minus.assign(static_cast<size_t>(n), 0.0f);
    auto flat = [&](int64_t y, int64_t x, int64_t c) {
        const int32_t s = px(y, x, c);
        bool same = true;
        for (int64_t dy = -1; dy <= 1; ++dy)
            for (int64_t dx = -1; dx <= 1; ++dx)
                same = same && px(y + dy, x + dx, c) == s;
        return same;
    };
    if (ch == 1) {
        // grey: the inverse of the mean of (k / 4)^2 over 9x9
        for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 0; x < w; ++x) {
                int32_t sum = 0;
                for (int64_t dy = -4; dy <= 4; ++dy)
                    for (int64_t dx = -4; dx <= 4; ++dx) {
                        const int32_t v = k[at(y + dy, x + dx, 0)];
                        sum += v * v;
                    }
                // 1296 is 81 samples times the 16 from squaring k / 4. The 0.01 keeps the cost
                // finite when the sum is 0.
                const float v = 1.0f / (static_cast<float>(sum) * (1.0f / 1296.0f) + 0.01f);
                const int32_t s = px(y, x, 0);
                plus[at(y, x, 0)] = flat(y, x, 0) || s == 255 ? INFINITY : v;
                minus[at(y, x, 0)] = flat(y, x, 0) || s == 0 ? INFINITY : v;
            }
        return;
    }
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            const int32_t kb = k[at(y, x, 0)], kg = k[at(y, x, 1)], kr = k[at(y, x, 2)];
            // Activity in one channel raises the others too: k of 4, -2, 0 gives across = 6 + 2 =
            // 8 and t of 16, 12, 8.
            const int32_t across = std::abs(kg - kb) + std::abs(kr - kg);
            t[at(y, x, 0)] = 2 * std::abs(kb) + across;
            t[at(y, x, 1)] = 2 * std::abs(kg) + across;
            t[at(y, x, 2)] = 2 * std::abs(kr) + across;
        }
    const float scale = 1.0f / 36.0f;
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x)
            for (int64_t c = 0; c < ch; ++c) {
                int32_t sum = 0;
                for (int64_t dy = -1; dy <= 1; ++dy)
                    for (int64_t dx = -1; dx <= 1; ++dx)
                        sum += t[at(y + dy, x + dx, c)];
                const float g = 1.0f / (static_cast<float>(sum) * scale + 0.01f);
                inverse[at(y, x, c)] = static_cast<int32_t>(g * fixed_one + 0.5f);
            }
    const float area = 1.0f / (225.0f * fixed_one);
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x)
            for (int64_t c = 0; c < ch; ++c) {
                // Needs 64 bits: 225 inverses can add up to about 23.6 billion.
                int64_t sum = 0;
                for (int64_t dy = -7; dy <= 7; ++dy)
                    for (int64_t dx = -7; dx <= 7; ++dx)
                        sum += inverse[at(y + dy, x + dx, c)];
                const float v = static_cast<float>(sum) * area;
                // Away from the edges, raising a sample by 1 lowers its own k by 4 and so its lean
                // by 8, which is why a positive lean makes plus the cheaper side. With k of 5, 1,
                // 0, channel 0 has lean 15 - 6 = 9.
                const int32_t lean =
                    3 * k[at(y, x, c)] - (k[at(y, x, 0)] + k[at(y, x, 1)] + k[at(y, x, 2)]);
                const float up = lean > 0 ? v / 1.2f : lean < 0 ? v * 1.2f : v;
                const float down = lean < 0 ? v / 1.2f : lean > 0 ? v * 1.2f : v;
                const int32_t s = px(y, x, c);
                plus[at(y, x, c)] = flat(y, x, c) || s == 255 ? INFINITY : up;
                minus[at(y, x, c)] = flat(y, x, c) || s == 0 ? INFINITY : down;
            }
}

void sound(const std::vector<uint8_t> &bytes, int32_t width, int32_t channels, int64_t total,
           std::vector<float> &plus, std::vector<float> &minus)
{
    const int64_t ch = channels;
    const int32_t top = width == 1 ? 255 : 32767, bottom = width == 1 ? 0 : -32768;
    plus.assign(static_cast<size_t>(total * ch), 0.0f);
    minus.assign(static_cast<size_t>(total * ch), 0.0f);
    for (int64_t c = 0; c < ch; ++c) {
        auto v = [&](int64_t f) -> int32_t {
            // The frame is mirrored before the channel is added, so a reflected read stays in its
            // own channel.
            const size_t i = static_cast<size_t>((mirror(f, total) * ch + c) * width);
            return width == 1
                       ? bytes[i]
                       : static_cast<int16_t>(static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8));
        };
        std::vector<int32_t> e(static_cast<size_t>(total)), g(static_cast<size_t>(total));
        for (int64_t f = 0; f < total; ++f)
            e[static_cast<size_t>(f)] =
                std::abs(6 * v(f) + v(f - 2) - 4 * v(f - 1) - 4 * v(f + 1) + v(f + 2));
        for (int64_t f = 0; f < total; ++f) {
            int32_t sum = 0;
            for (int64_t d = -2; d <= 2; ++d)
                sum += e[static_cast<size_t>(mirror(f + d, total))];
            // A lone click of 10 in silence gives e of 10, 40, 60, 40, 10 around it: the sum 160
            // makes inv about 1 / 32 at the click.
            const float inv = 1.0f / (static_cast<float>(sum) / 5.0f + 0.01f);
            g[static_cast<size_t>(f)] = static_cast<int32_t>(inv * fixed_one + 0.5f);
        }
        const float mean = 1.0f / (15.0f * fixed_one);
        for (int64_t f = 0; f < total; ++f) {
            int64_t sum = 0;
            for (int64_t d = -7; d <= 7; ++d)
                sum += g[static_cast<size_t>(mirror(f + d, total))];
            const int32_t s = v(f);
            const bool flat = v(f - 2) == s && v(f - 1) == s && v(f + 1) == s && v(f + 2) == s;
            const float cost = static_cast<float>(sum) * mean;
            plus[static_cast<size_t>(f * ch + c)] = flat || s == top ? INFINITY : cost;
            minus[static_cast<size_t>(f * ch + c)] = flat || s == bottom ? INFINITY : cost;
        }
    }
}

} // namespace cost_formula
