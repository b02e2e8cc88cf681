// Costs of change: infinite where a change cannot go or would show, lower in
// texture than in smooth areas, the formulas' figures bit for bit on either
// processor path, and a band's or a tile's costs equal to the whole file's.
#include "base/harness.h"
#include "cost_formula.h"
#include "engine/cost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace nimbrook;

namespace
{

struct picture {
    int32_t width, height, channels;
    std::vector<uint8_t> pixels; // top row first, no padding
};

// A smooth ramp on the left half, noise on the right, per channel offsets.
picture make_picture(int32_t width, int32_t height, int32_t channels, uint32_t seed)
{
    std::mt19937 gen(seed);
    picture p{width, height, channels, std::vector<uint8_t>(size_t(width) * height * channels)};
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int32_t c = 0; c < channels; ++c) {
                const int32_t base = 60 + 2 * x + y + 20 * c;
                const int32_t v = x < width / 2 ? base : base + int32_t(gen() % 41) - 20;
                p.pixels[(size_t(y) * width + x) * channels + c] = uint8_t(std::clamp(v, 0, 255));
            }
    return p;
}

struct costs {
    std::vector<float> plus, minus;
};

// Costs of rows first .. first+count-1, given only those rows and their halo
// (a band buffer), rows in the given direction (bottom_up: stride negative).
costs band_costs(const picture &p, int32_t first, int32_t count, bool bottom_up = false)
{
    const int64_t row = int64_t(p.width) * p.channels;
    const int32_t lo = std::max(0, first - cost_picture_halo);
    const int32_t hi = std::min(p.height, first + count + cost_picture_halo);
    // only the readable rows are copied; the rest of the buffer stays poisoned
    std::vector<uint8_t> buffer(size_t(p.height) * row, 0xA5);
    for (int32_t r = lo; r < hi; ++r) {
        const int32_t slot = bottom_up ? p.height - 1 - r : r;
        std::memcpy(&buffer[size_t(slot) * row], &p.pixels[size_t(r) * row], size_t(row));
    }
    const int32_t slot = bottom_up ? p.height - 1 - first : first;
    costs out{std::vector<float>(size_t(count) * row), std::vector<float>(size_t(count) * row)};
    std::vector<uint8_t> work(picture_cost_workspace_bytes(p.width, p.channels, count));
    picture_costs(&buffer[size_t(slot) * row], bottom_up ? -row : row, p.width, p.height,
                  p.channels, first, count, out.plus.data(), out.minus.data(), work.data());
    return out;
}

bool same_bits(const float *a, const float *b, size_t n)
{
    return std::memcmp(a, b, n * sizeof(float)) == 0;
}

// A picture that has every case the costs tell apart: noise, a smooth ramp,
// perfectly flat patches, runs at 0 and 255, and one channel flat where the
// others are not.
picture mixed_picture(int32_t width, int32_t height, int32_t channels, uint32_t seed)
{
    std::mt19937 gen(seed);
    picture p{width, height, channels, std::vector<uint8_t>(size_t(width) * height * channels)};
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const int32_t area = (x / 7 + 2 * (y / 5)) % 5;
            for (int32_t c = 0; c < channels; ++c) {
                int32_t v = 0;
                switch (area) {
                case 0: v = int32_t(gen() % 256); break;
                case 1: v = 40 + 3 * x + y + 9 * c; break;
                case 2: v = c == 1 ? 90 : 90 + int32_t(gen() % 3); break;
                case 3: v = gen() % 4 ? 255 : 250; break;
                default: v = gen() % 4 ? 0 : int32_t(gen() % 6); break;
                }
                p.pixels[(size_t(y) * width + x) * channels + c] = uint8_t(std::clamp(v, 0, 255));
            }
        }
    return p;
}

// Costs of a tile through picture_cost_tile, given only the rows and columns
// it may read (the rest of the buffer poisoned), rows in either direction; the
// result laid out as the whole picture's, NaN where nothing was written.
costs tile_costs(const picture &p, int32_t first, int32_t count, int32_t left, int32_t columns,
                 bool bottom_up)
{
    const int64_t ch = p.channels, row = int64_t(p.width) * ch;
    const int32_t r_lo = std::max(0, first - cost_picture_halo);
    const int32_t r_hi = std::min(p.height, first + count + cost_picture_halo);
    const int32_t x_lo = std::max(0, left - cost_picture_halo);
    const int32_t x_hi = std::min(p.width, left + columns + cost_picture_halo);
    std::vector<uint8_t> buffer(size_t(p.height) * row, 0xA5);
    for (int32_t r = r_lo; r < r_hi; ++r) {
        const int32_t slot = bottom_up ? p.height - 1 - r : r;
        std::memcpy(&buffer[size_t(slot) * row + x_lo * ch], &p.pixels[size_t(r) * row + x_lo * ch],
                    size_t((x_hi - x_lo) * ch));
    }
    const int32_t slot = bottom_up ? p.height - 1 - first : first;
    // the tile's samples in the whole picture's layout, rows of the picture
    // before and after it kept out of reach: origin and size clip to the tile's rows
    costs out{std::vector<float>(size_t(p.height) * row, NAN),
              std::vector<float>(size_t(p.height) * row, NAN)};
    std::vector<uint8_t> work(size_t(picture_tile_workspace_bytes(columns, p.channels)));
    const int64_t at = int64_t(first) * row;
    picture_cost_tile(&buffer[size_t(slot) * row + left * ch], bottom_up ? -row : row, p.width,
                      p.height, p.channels, first, count, left, columns, &out.plus[size_t(at)],
                      &out.minus[size_t(at)], left * ch, row, count * row, work.data());
    return out;
}

// Runs body on the portable path and, where the processor has them, the
// 256-bit lanes.
template <typename F> void on_both_paths(F body)
{
    for (int32_t portable : {1, 0}) {
        SCOPED_TRACE(portable ? "portable path" : "256-bit path");
        nimbrook::cost_portable_only = portable;
        body();
    }
    nimbrook::cost_portable_only = 0;
}

} // namespace

// The fast costs are the formulas' (computed the plain way, every neighbour
// mirrored where it is read) bit for bit: narrow pictures where the mirrors
// fold more than once, wet areas, both paths.
TEST(PictureCosts, EqualTheFormulasBitForBit)
{
    struct shape {
        int32_t width, height, channels;
    };
    const shape shapes[] = {{1, 1, 1}, {1, 9, 3},   {2, 3, 1},   {3, 40, 3},
                            {5, 2, 3}, {40, 23, 1}, {37, 29, 3}, {70, 12, 3}};
    for (const shape &c : shapes) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " x " << c.channels);
        const picture p = mixed_picture(c.width, c.height, c.channels, 21);
        std::vector<float> plus, minus;
        cost_formula::picture(p.pixels, c.width, c.height, c.channels, plus, minus);
        on_both_paths([&] {
            const costs k = band_costs(p, 0, c.height);
            EXPECT_TRUE(same_bits(k.plus.data(), plus.data(), plus.size()));
            EXPECT_TRUE(same_bits(k.minus.data(), minus.data(), minus.size()));
        });
    }
}

// Tiles give the whole picture's costs of their samples and write nothing
// else: tiles at the picture's edges, one to three columns wide, one row high,
// at a halo's distance from the edge, rows either way up.
TEST(PictureCosts, TilesGiveTheWholePicturesCosts)
{
    for (int32_t channels : {1, 3}) {
        SCOPED_TRACE(channels == 1 ? "grey" : "colour");
        const picture p = mixed_picture(41, 33, channels, 23);
        const costs whole = band_costs(p, 0, p.height);
        struct tile {
            int32_t first, count, left, columns;
        };
        const tile tiles[] = {
            {0, 33, 0, 41}, {0, 1, 0, 1},   {32, 1, 40, 1},  {0, 33, 0, 2},
            {5, 20, 39, 2}, {9, 3, 9, 3},   {10, 13, 8, 23}, {24, 9, 30, 11},
            {1, 31, 1, 39}, {16, 1, 0, 41}, {0, 10, 10, 10}, {20, 13, 20, 21},
        };
        on_both_paths([&] {
            for (const tile &t : tiles)
                for (bool bottom_up : {false, true}) {
                    SCOPED_TRACE(testing::Message()
                                 << "rows " << t.first << " + " << t.count << ", columns " << t.left
                                 << " + " << t.columns << (bottom_up ? ", bottom-up" : ""));
                    const costs k = tile_costs(p, t.first, t.count, t.left, t.columns, bottom_up);
                    int32_t wrong = 0;
                    for (int32_t y = 0; y < p.height; ++y)
                        for (int32_t x = 0; x < p.width; ++x)
                            for (int32_t c = 0; c < channels; ++c) {
                                const size_t i = (size_t(y) * p.width + x) * channels + c;
                                const bool inside = y >= t.first && y < t.first + t.count &&
                                                    x >= t.left && x < t.left + t.columns;
                                if (inside ? !same_bits(&k.plus[i], &whole.plus[i], 1) ||
                                                 !same_bits(&k.minus[i], &whole.minus[i], 1)
                                           : !std::isnan(k.plus[i]) || !std::isnan(k.minus[i]))
                                    ++wrong;
                            }
                    EXPECT_EQ(wrong, 0);
                }
        });
    }
}

// A tile whose samples start and end inside rows (origin before the caller's
// first sample, size short of the last row's end) writes exactly [0, size).
TEST(PictureCosts, TilesClipToTheCallersSamples)
{
    const picture p = mixed_picture(30, 20, 3, 25);
    const costs whole = band_costs(p, 0, p.height);
    const int64_t row = 30 * 3;
    // samples 2 * row + 17 .. 9 * row + 40 of the picture, costed as rows 2..9
    const int64_t from = 2 * row + 17, to = 9 * row + 41;
    std::vector<uint8_t> work(size_t(picture_tile_workspace_bytes(30, 3)));
    std::vector<float> plus(size_t(to - from) + 8, NAN), minus(plus.size(), NAN);
    picture_cost_tile(&p.pixels[size_t(2 * row)], row, 30, 20, 3, 2, 8, 0, 30, plus.data() + 4,
                      minus.data() + 4, 2 * row - from, row, to - from, work.data());
    EXPECT_TRUE(same_bits(plus.data() + 4, &whole.plus[size_t(from)], size_t(to - from)));
    EXPECT_TRUE(same_bits(minus.data() + 4, &whole.minus[size_t(from)], size_t(to - from)));
    for (int32_t i : {0, 1, 2, 3})
        EXPECT_TRUE(std::isnan(plus[size_t(i)]) && std::isnan(plus[plus.size() - 1 - size_t(i)]));
}

TEST(PictureCosts, BandsGiveTheWholePicturesCostsBitForBit)
{
    struct shape {
        const char *name;
        int32_t width, height, channels;
    };
    const shape shapes[] = {
        {"grey, one pixel", 1, 1, 1}, {"grey, narrow and short", 2, 3, 1},
        {"grey", 37, 41, 1},          {"colour, one row", 9, 1, 3},
        {"colour", 23, 30, 3},        {"colour, shorter than the halo", 17, 6, 3},
    };
    for (const shape &c : shapes) {
        SCOPED_TRACE(c.name);
        const picture p = make_picture(c.width, c.height, c.channels, 7);
        const costs whole = band_costs(p, 0, c.height);
        const size_t row = size_t(c.width) * c.channels;
        for (int32_t count : {1, 4, 11}) {
            for (int32_t first = 0; first + count <= c.height; first += 3) {
                const costs band = band_costs(p, first, count);
                ASSERT_TRUE(same_bits(band.plus.data(), &whole.plus[first * row], count * row))
                    << "rows " << first << " + " << count;
                ASSERT_TRUE(same_bits(band.minus.data(), &whole.minus[first * row], count * row))
                    << "rows " << first << " + " << count;
            }
        }
        // rows stored bottom-up (negative stride) give the same costs
        const costs flipped = band_costs(p, 0, c.height, true);
        EXPECT_TRUE(same_bits(flipped.plus.data(), whole.plus.data(), whole.plus.size()));
    }
}

// Infinities: plus at 255, minus at 0, both on flat 3x3 neighbourhoods; every
// other cost finite and positive.
TEST(PictureCosts, InfiniteWhereAChangeCannotGoOrWouldShow)
{
    for (int32_t channels : {1, 3}) {
        SCOPED_TRACE(channels == 1 ? "grey" : "colour");
        picture p = make_picture(20, 20, channels, 3);
        auto at = [&](int32_t x, int32_t y, int32_t c) -> uint8_t & {
            return p.pixels[(size_t(y) * p.width + x) * channels + c];
        };
        at(15, 4, 0) = 255;
        at(16, 4, channels - 1) = 0;
        for (int32_t y = 10; y < 15; ++y) // a flat 5x5 patch inside the noise, first channel
            for (int32_t x = 12; x < 17; ++x)
                at(x, y, 0) = 128;
        const costs k = band_costs(p, 0, p.height);
        for (int32_t y = 0; y < p.height; ++y)
            for (int32_t x = 0; x < p.width; ++x)
                for (int32_t c = 0; c < channels; ++c) {
                    const size_t i = (size_t(y) * p.width + x) * channels + c;
                    const bool flat = c == 0 && x >= 13 && x <= 15 && y >= 11 && y <= 13;
                    const bool top = at(x, y, c) == 255, bottom = at(x, y, c) == 0;
                    SCOPED_TRACE(testing::Message() << x << "," << y << " channel " << c);
                    EXPECT_EQ(std::isinf(k.plus[i]), flat || top);
                    EXPECT_EQ(std::isinf(k.minus[i]), flat || bottom);
                    if (!std::isinf(k.plus[i])) {
                        EXPECT_GT(k.plus[i], 0.0f);
                    }
                }
    }
    // a picture of one value is wet everywhere
    picture flat{6, 5, 3, std::vector<uint8_t>(6 * 5 * 3, 77)};
    const costs k = band_costs(flat, 0, 5);
    for (size_t i = 0; i < k.plus.size(); ++i)
        ASSERT_TRUE(std::isinf(k.plus[i]) && std::isinf(k.minus[i])) << i;
}

// What makes the costs content-adaptive: changes in noise are far cheaper than
// in the smooth ramp; in colour, noise in one channel only is not enough.
TEST(PictureCosts, TextureIsCheaperThanSmoothAreas)
{
    const picture grey = make_picture(60, 40, 1, 5);
    const costs g = band_costs(grey, 0, 40);
    const size_t smooth = 20 * 60 + 8, busy = 20 * 60 + 50;
    EXPECT_LT(g.plus[busy] * 20, g.plus[smooth]);

    // colour: the right half is noisy in all channels (make_picture), and a
    // second picture is noisy in blue only
    const picture all = make_picture(60, 40, 3, 5);
    picture blue_only = make_picture(60, 40, 3, 5);
    const picture ramp = make_picture(120, 40, 3, 5); // left 60 columns: all smooth
    for (int32_t y = 0; y < 40; ++y)
        for (int32_t x = 30; x < 60; ++x)
            for (int32_t c = 1; c < 3; ++c)
                blue_only.pixels[(size_t(y) * 60 + x) * 3 + c] =
                    ramp.pixels[(size_t(y) * 120 + x) * 3 + c];
    const costs a = band_costs(all, 0, 40), b = band_costs(blue_only, 0, 40);
    const size_t blue = busy * 3;
    EXPECT_LT(a.plus[blue], b.plus[blue]); // the smooth green and red show a change in blue
}

TEST(SoundCosts, EqualTheFormulasBandsMatchAndInfinitiesSitWhereTheyMust)
{
    struct format {
        const char *name;
        int32_t width, channels;
    };
    const format formats[] = {
        {"8-bit mono", 1, 1}, {"16-bit stereo", 2, 2}, {"8-bit, 5 channels", 1, 5}};
    for (const format &f : formats) {
        SCOPED_TRACE(f.name);
        const int64_t total = 300;
        const int32_t top = f.width == 1 ? 255 : 32767, bottom = f.width == 1 ? 0 : -32768;
        const int32_t silence = f.width == 1 ? 128 : 0;
        std::mt19937 gen(9);
        std::vector<int32_t> v(total * f.channels);
        for (int64_t t = 0; t < total; ++t)
            for (int32_t c = 0; c < f.channels; ++c) {
                int32_t s = silence + int32_t(gen() % 61) - 30;
                if (t >= 100 && t < 140) s = silence; // digital silence
                if (t == 200) s = top;
                if (t == 220) s = bottom;
                v[t * f.channels + c] = s;
            }
        std::vector<uint8_t> bytes;
        for (int32_t s : v) {
            bytes.push_back(uint8_t(s & 0xFF));
            if (f.width == 2) bytes.push_back(uint8_t((s >> 8) & 0xFF));
        }
        const int64_t frame = int64_t(f.width) * f.channels;
        auto run = [&](int64_t first, int64_t count) {
            std::vector<uint8_t> buffer(bytes.size(), 0xA5);
            const int64_t lo = std::max<int64_t>(0, first - cost_sound_halo);
            const int64_t hi = std::min<int64_t>(total, first + count + cost_sound_halo);
            std::memcpy(&buffer[lo * frame], &bytes[lo * frame], size_t((hi - lo) * frame));
            costs k{std::vector<float>(count * f.channels), std::vector<float>(count * f.channels)};
            std::vector<uint8_t> work(sound_cost_workspace_bytes(f.channels, count));
            sound_costs(&buffer[first * frame], f.width, f.channels, total, first, count,
                        k.plus.data(), k.minus.data(), work.data());
            return k;
        };
        const costs whole = run(0, total);
        std::vector<float> plus, minus;
        cost_formula::sound(bytes, f.width, f.channels, total, plus, minus);
        EXPECT_TRUE(same_bits(whole.plus.data(), plus.data(), plus.size()));
        EXPECT_TRUE(same_bits(whole.minus.data(), minus.data(), minus.size()));
        nimbrook::cost_portable_only = 1;
        const costs portable = run(0, total);
        nimbrook::cost_portable_only = 0;
        EXPECT_TRUE(same_bits(portable.plus.data(), plus.data(), plus.size()));
        EXPECT_TRUE(same_bits(portable.minus.data(), minus.data(), minus.size()));
        for (int64_t t = 0; t < total; ++t)
            for (int32_t c = 0; c < f.channels; ++c) {
                const size_t i = t * f.channels + c;
                SCOPED_TRACE(testing::Message() << "frame " << t << " channel " << c);
                const bool quiet = t >= 102 && t < 138; // two equal samples on each side
                EXPECT_EQ(std::isinf(whole.plus[i]), quiet || v[i] == top);
                EXPECT_EQ(std::isinf(whole.minus[i]), quiet || v[i] == bottom);
            }
        for (int64_t count : {1, 7, 50})
            for (int64_t first = 0; first + count <= total; first += 13) {
                const costs band = run(first, count);
                ASSERT_TRUE(same_bits(band.plus.data(), &whole.plus[first * f.channels],
                                      count * f.channels))
                    << first << " + " << count;
                ASSERT_TRUE(same_bits(band.minus.data(), &whole.minus[first * f.channels],
                                      count * f.channels))
                    << first << " + " << count;
            }
    }
}

// The direction rule on a 3x3 colour picture: the centre pixel's channels see
// the other channels of their pixel and their own channel at the 4 neighbours.
TEST(SteerCosts, DiscountsTheDirectionTheNeighboursTook)
{
    struct steer_case {
        const char *name;
        std::vector<std::pair<int32_t, int8_t>> changes; // sample index, change
        int32_t sample;                                  // checked sample
        bool plus_cheaper, minus_cheaper;
    };
    auto idx = [](int32_t x, int32_t y, int32_t c) { return (y * 3 + x) * 3 + c; };
    const steer_case cases[] = {
        {"nothing changed", {}, idx(1, 1, 1), false, false},
        {"same pixel, blue up", {{idx(1, 1, 0), 1}}, idx(1, 1, 1), true, false},
        {"left neighbour down", {{idx(0, 1, 1), -1}}, idx(1, 1, 1), false, true},
        {"up and down cancel", {{idx(1, 0, 1), 1}, {idx(1, 2, 1), -1}}, idx(1, 1, 1), false, false},
        {"diagonal does not count", {{idx(0, 0, 1), 1}}, idx(1, 1, 1), false, false},
        {"other channel of a neighbour does not count",
         {{idx(2, 1, 0), 1}},
         idx(1, 1, 1),
         false,
         false},
        {"own change does not count", {{idx(1, 1, 1), 1}}, idx(1, 1, 1), false, false},
        {"corner sample, below", {{idx(0, 1, 2), -1}}, idx(0, 0, 2), false, true},
    };
    for (const steer_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int8_t> changes(27, 0);
        for (auto [i, d] : c.changes)
            changes[i] = d;
        std::vector<float> plus(27, 1.0f), minus(27, 1.0f);
        steer_costs(changes.data(), 3, 3, 3, 0, 3, plus.data(), minus.data());
        EXPECT_EQ(plus[c.sample], c.plus_cheaper ? 1.0f / cost_steer_factor : 1.0f);
        EXPECT_EQ(minus[c.sample], c.minus_cheaper ? 1.0f / cost_steer_factor : 1.0f);
    }
    // a band of the middle row reads the rows around it through the halo
    std::vector<int8_t> changes(27, 0);
    changes[idx(1, 0, 1)] = 1;
    std::vector<float> plus(9, 1.0f), minus(9, 1.0f);
    steer_costs(changes.data() + 9, 3, 3, 3, 1, 1, plus.data(), minus.data());
    EXPECT_EQ(plus[idx(1, 0, 1)], 1.0f / cost_steer_factor);
}

// In colour the cheaper direction brings a channel's high-pass residual nearer
// to the other channels' at that pixel (lean = 2 k_c - the other two); grey
// levels have no preferred direction.
TEST(PictureCosts, ColourChangesLeanTowardsTheOtherChannels)
{
    for (int32_t channels : {1, 3}) {
        SCOPED_TRACE(channels == 1 ? "grey" : "colour");
        const picture p = make_picture(24, 18, channels, 11);
        const costs k = band_costs(p, 0, p.height);
        auto at = [&](int32_t x, int32_t y, int32_t c) {
            x = x < 0 ? -x - 1 : x >= p.width ? 2 * p.width - 1 - x : x;
            y = y < 0 ? -y - 1 : y >= p.height ? 2 * p.height - 1 - y : y;
            return int32_t(p.pixels[(size_t(y) * p.width + x) * channels + c]);
        };
        auto residual = [&](int32_t x, int32_t y, int32_t c) {
            return 2 * (at(x, y - 1, c) + at(x, y + 1, c) + at(x - 1, y, c) + at(x + 1, y, c)) -
                   (at(x - 1, y - 1, c) + at(x + 1, y - 1, c) + at(x - 1, y + 1, c) +
                    at(x + 1, y + 1, c)) -
                   4 * at(x, y, c);
        };
        int32_t seen[3] = {};
        for (int32_t y = 0; y < p.height; ++y)
            for (int32_t x = 0; x < p.width; ++x)
                for (int32_t c = 0; c < channels; ++c) {
                    const size_t i = (size_t(y) * p.width + x) * channels + c;
                    if (std::isinf(k.plus[i]) || std::isinf(k.minus[i])) continue;
                    int32_t lean = 0;
                    if (channels == 3)
                        lean = 3 * residual(x, y, c) -
                               (residual(x, y, 0) + residual(x, y, 1) + residual(x, y, 2));
                    SCOPED_TRACE(testing::Message() << x << "," << y << " channel " << c);
                    if (lean > 0) {
                        EXPECT_LT(k.plus[i], k.minus[i]);
                    } else if (lean < 0) {
                        EXPECT_GT(k.plus[i], k.minus[i]);
                    } else {
                        EXPECT_EQ(k.plus[i], k.minus[i]);
                    }
                    ++seen[lean > 0 ? 0 : lean < 0 ? 1 : 2];
                }
        if (channels == 3) {
            EXPECT_TRUE(seen[0] > 0 && seen[1] > 0 && seen[2] > 0); // every case met
        }
    }
}
