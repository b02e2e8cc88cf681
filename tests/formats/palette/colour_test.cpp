// RGB <-> scaled L*a*b* conversion: reference values and the round trip.
#include "formats/palette/colour.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace nimbrook;

namespace
{

struct reference_row {
    const char *name;
    uint16_t rgb[3];
    int32_t lab[3]; // channels 1 and 2 signed
    uint16_t back[3];
};

const reference_row reference_rows[] = {
    {"black", {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
    {"white", {255, 255, 255}, {65535, -2147, -1475}, {255, 255, 255}},
    {"grey", {128, 128, 128}, {35117, -1287, -884}, {128, 128, 128}},
    {"red", {255, 0, 0}, {34886, 18881, 16824}, {255, 0, 0}},
    {"green", {0, 255, 0}, {57498, -23614, 20590}, {0, 255, 0}},
    {"blue", {0, 0, 255}, {21169, 19039, -29020}, {0, 0, 255}},
    {"cyan", {0, 255, 255}, {59713, -14085, -5083}, {1, 255, 255}},
};

} // namespace

TEST(Colour, ReferenceTable)
{
    for (const reference_row &r : reference_rows) {
        SCOPED_TRACE(r.name);
        uint16_t c[3] = {r.rgb[0], r.rgb[1], r.rgb[2]};
        rgb_to_lab(c);
        EXPECT_EQ(c[0], r.lab[0]);
        EXPECT_EQ(static_cast<int16_t>(c[1]), r.lab[1]);
        EXPECT_EQ(static_cast<int16_t>(c[2]), r.lab[2]);
        lab_to_rgb(c);
        EXPECT_EQ(c[0], r.back[0]);
        EXPECT_EQ(c[1], r.back[1]);
        EXPECT_EQ(c[2], r.back[2]);
    }
}

TEST(Colour, GreysOnBothSidesOfTheLinearSegment)
{
    // 10 is divided by 3294.6, 11 goes through the power: both stay greys.
    uint16_t ten[3] = {10, 10, 10}, eleven[3] = {11, 11, 11};
    rgb_to_lab(ten);
    rgb_to_lab(eleven);
    EXPECT_LT(ten[0], eleven[0]);
    lab_to_rgb(ten);
    lab_to_rgb(eleven);
    EXPECT_EQ(ten[0], 10);
    EXPECT_EQ(ten[2], 10);
    EXPECT_EQ(eleven[1], 11);
}

TEST(Colour, RoundTripOverEveryColour)
{
    // Only colours with red below 14 change, and then red alone, by one up;
    // no channel of an unmoved colour leaves 0..255, every grey survives.
    int64_t changed = 0;
    int64_t wrong = 0;
    for (uint32_t r = 0; r < 256; ++r) {
        for (uint32_t g = 0; g < 256; ++g) {
            for (uint32_t b = 0; b < 256; ++b) {
                uint16_t c[3] = {static_cast<uint16_t>(r), static_cast<uint16_t>(g),
                                 static_cast<uint16_t>(b)};
                rgb_to_lab(c);
                lab_to_rgb(c);
                if (c[0] == r && c[1] == g && c[2] == b) continue;
                ++changed;
                const bool allowed = r < 14 && c[0] == r + 1 && c[1] == g && c[2] == b;
                if (!allowed || (r == g && g == b)) {
                    if (++wrong < 10)
                        ADD_FAILURE() << r << "," << g << "," << b << " -> " << c[0] << "," << c[1]
                                      << "," << c[2];
                }
            }
        }
    }
    EXPECT_EQ(wrong, 0);
    // "about 0.05 %" of 16,777,216
    EXPECT_GT(changed, 16777216 * 4 / 10000);
    EXPECT_LT(changed, 16777216 * 6 / 10000);
    RecordProperty("changed", static_cast<int>(changed));
}

TEST(Colour, OutOfGamutMeanIsHandedOnUnlimited)
{
    // Means of red and white in L*a*b* lie outside the gamut: red comes back
    // above 255, carried in the 16-bit channel rather than wrapped to a byte.
    uint16_t red[3] = {255, 0, 0}, white[3] = {255, 255, 255};
    rgb_to_lab(red);
    rgb_to_lab(white);
    uint16_t mean[3] = {
        static_cast<uint16_t>((red[0] + white[0]) / 2),
        static_cast<uint16_t>((static_cast<int16_t>(red[1]) + static_cast<int16_t>(white[1])) / 2),
        static_cast<uint16_t>((static_cast<int16_t>(red[2]) + static_cast<int16_t>(white[2])) / 2)};
    lab_to_rgb(mean);
    EXPECT_GT(static_cast<int16_t>(mean[0]), 255);
    EXPECT_LT(static_cast<int16_t>(mean[0]), 290);
}
