// Re-centring: means of the pixels that will show an entry, the return to RGB,
// the limiting to bytes and the parity bits.
#include "formats/palette/recentre.h"
#include "support/palette_tables.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace nimbrook;
using namespace nimbrook_test;

namespace
{

// The RGB that the conversion gives for scaled L*a*b*, limited to bytes.
void rgb_of(int32_t l, int32_t a, int32_t b, int32_t out[3])
{
    uint16_t c[3] = {static_cast<uint16_t>(l), static_cast<uint16_t>(static_cast<int16_t>(a)),
                     static_cast<uint16_t>(static_cast<int16_t>(b))};
    lab_to_rgb(c);
    for (int k = 0; k < 3; ++k)
        out[k] = std::clamp<int32_t>(static_cast<int16_t>(c[k]), 0, 255);
}

void expect_rgb(int32_t e, int32_t r, int32_t g, int32_t b)
{
    EXPECT_EQ(palette_colour[e][0], r) << "entry " << e;
    EXPECT_EQ(palette_colour[e][1], g) << "entry " << e;
    EXPECT_EQ(palette_colour[e][2], b) << "entry " << e;
}

} // namespace

TEST(Recentre, FreeSlotCopyTakesItsSourceColourAndItsOwnParity)
{
    fresh_tables();
    set_lab(5, 40000, -301, -1203);
    colour_stat[5] = {10, 4, 6, 0, 0, 0, 0, 0};
    pair_table[5] = {0, 0}; // parity 0: its 6 ones go to the copy in entry 0
    set_lab(0, 40000, -301, -1203);
    pair_table[0] = {0, 1};
    colours_used = 6;
    recentre_colours();
    // A negative a* or b* mean comes out one unit nearer zero.
    int32_t copy[3];
    rgb_of(40000, -300, -1202, copy);
    expect_rgb(0, (copy[0] & ~1) | 1, copy[1], copy[2]);
    int32_t source[3];
    rgb_of(40000, -301, -1203, source);
    expect_rgb(5, source[0] & ~1, source[1], source[2]);
}

TEST(Recentre, MeanIsWeightedByPixelCounts)
{
    // Entry 1 keeps its 3 pixels and receives 1 from entry 2, which shows a*
    // 1024 higher: the mean lies a quarter of the way, 256 up.
    fresh_tables();
    set_lab(1, 30000, 0, 100);
    set_lab(2, 30000, 1024, 100);
    colour_stat[1] = {3, 0, 0, 0, 0, 0, 0, 0};
    colour_stat[2] = {5, 1, 4, 0, 0, 0, 0, 0};
    pair_table[2] = {1, 1}; // its one zero is switched to entry 1
    pair_table[1] = {0, 0};
    colours_used = 3;
    recentre_colours();
    int32_t moved[3], kept[3];
    rgb_of(30000, 256, 100, moved);
    rgb_of(30000, 1024, 100, kept);
    expect_rgb(1, moved[0] & ~1, moved[1], moved[2]);
    expect_rgb(2, kept[0] | 1, kept[1], kept[2]); // only loses pixels: not moved
}

TEST(Recentre, NoChangeOfColoursStillSetsParities)
{
    fresh_tables();
    change_colours = 0;
    set_entry(1, 120, 60, 30, 2, 5);
    set_entry(2, 125, 66, 31, 0, 0, 4);
    set_entry(3, 77, 77, 200, 0, 0, 2); // no bits, receives nothing
    pair_table[1] = {2, 1};
    pair_table[2] = {0, 0};
    pair_table[3] = {0, 1};
    uint16_t lab[256][3];
    for (int e = 0; e < 256; ++e)
        for (int k = 0; k < 3; ++k)
            lab[e][k] = palette_colour[e][k];
    recentre_colours();
    for (int e = 0; e < 256; ++e) {
        SCOPED_TRACE(e);
        int32_t rgb[3];
        rgb_of(lab[e][0], static_cast<int16_t>(lab[e][1]), static_cast<int16_t>(lab[e][2]), rgb);
        if (e == 1) rgb[0] = rgb[0] | 1;
        if (e == 2) rgb[0] = rgb[0] & ~1;
        expect_rgb(e, rgb[0], rgb[1], rgb[2]);
    }
    // Entry 3 keeps the red of the conversion (77, odd) whatever its parity.
    EXPECT_EQ(palette_colour[3][0], 77);
}

TEST(Recentre, OutOfGamutMeanIsLimitedBeforeTheParityBit)
{
    // Equal parts of (255, 0, 255) and (255, 205, 255) come back as red 259 and
    // blue 256: limited to 255, never wrapped to 3 and 0.
    for (uint8_t parity : {0, 1}) {
        SCOPED_TRACE(parity);
        fresh_tables();
        const uint8_t other = static_cast<uint8_t>(1 - parity);
        // Entry 1's four pixels all carry the bit it does not stand for.
        set_entry(1, 255, 0, 255, other == 1 ? 4 : 0, other == 0 ? 4 : 0);
        set_entry(2, 255, 205, 255, 0, 0, 4);
        pair_table[1] = {2, other};
        pair_table[2] = {1, parity};
        auto mean = [](int32_t x, int32_t y) {
            return static_cast<int32_t>((x + y) * 4 / 8.0 + 0.5);
        };
        uint16_t raw[3] = {static_cast<uint16_t>(mean(palette_colour[1][0], palette_colour[2][0])),
                           static_cast<uint16_t>(mean(static_cast<int16_t>(palette_colour[1][1]),
                                                      static_cast<int16_t>(palette_colour[2][1]))),
                           static_cast<uint16_t>(mean(static_cast<int16_t>(palette_colour[1][2]),
                                                      static_cast<int16_t>(palette_colour[2][2])))};
        lab_to_rgb(raw);
        ASSERT_EQ(static_cast<int16_t>(raw[0]), 259);
        ASSERT_EQ(static_cast<int16_t>(raw[2]), 256);
        recentre_colours();
        EXPECT_EQ(palette_colour[2][0], 254 + parity);
        EXPECT_EQ(palette_colour[2][1], raw[1]);
        EXPECT_EQ(palette_colour[2][2], 255);
    }
}

TEST(Recentre, EntriesFromColoursUsedOnAreOnlyConverted)
{
    fresh_tables();
    set_entry(0, 10, 10, 10, 3, 3);
    pair_table[0] = {1, 0};
    set_entry(1, 12, 12, 12, 0, 0, 1);
    pair_table[1] = {0, 1};
    set_entry(200, 51, 100, 150);
    colour_stat[200].pixels = 0;
    colours_used = 2;
    pair_table[200].parity = 0;
    recentre_colours();
    expect_rgb(200, 51, 100, 150); // red stays odd: not set from parity
    expect_rgb(255, 0, 0, 0);
}
