// Pair cost: distance, the lean factor and its exponent, on the figures of two
// entries black (0) and white (1) unless a case says otherwise.
#include "formats/palette/pair_cost.h"
#include "support/palette_tables.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

using namespace nimbrook;
using namespace nimbrook_test;

namespace
{

std::string fixed(float v, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, static_cast<double>(v));
    return text;
}

struct cost_case {
    const char *name;
    int32_t zeros_black, ones_black, zeros_white, ones_white;
    const char *expected; // the cost, to as many decimals as given
};

const cost_case black_white_cases[] = {
    {"no bits on either", 0, 0, 0, 0, "620.08350"},
    {"bits on one only", 5, 3, 0, 0, "620.08350"},
    {"10 zeros against 10 ones", 10, 0, 0, 10, "310.04175"},
    {"10 zeros on both", 10, 0, 10, 0, "1240.1670"},
    {"one equal bit on each", 0, 1, 0, 1, "1240.1670"},
    {"one different bit on each", 1, 0, 0, 1, "310.04175"},
    {"balanced against any lean", 4, 4, 9, 1, "620.08350"},
    {"same leans, t = 100", 6, 4, 3, 7, "573.03290"},
    {"same leans, t = 10000", 60, 40, 30, 70, "492.52145"},
};

} // namespace

TEST(PairCost, BlackAndWhiteWithBitCounts)
{
    for (const cost_case &c : black_white_cases) {
        SCOPED_TRACE(c.name);
        fresh_tables();
        set_entry(0, 0, 0, 0, c.zeros_black, c.ones_black);
        set_entry(1, 255, 255, 255, c.zeros_white, c.ones_white);
        const char *dot = std::strchr(c.expected, '.');
        const int decimals = static_cast<int>(std::strlen(dot + 1));
        const float forward = pair_cost(0, 1);
        EXPECT_EQ(fixed(forward, decimals), c.expected);
        // The search evaluates each pair once for both entries: same bits both ways.
        const float backward = pair_cost(1, 0);
        EXPECT_EQ(std::memcmp(&forward, &backward, sizeof forward), 0);
        // Never above twice the plain distance.
        EXPECT_LE(forward, 2 * 620.0836f);
    }
}

TEST(PairCost, SingleChannelDifferences)
{
    fresh_tables();
    set_lab(0, 30000, 100, -200);
    set_lab(1, 30655, 100, -200);
    set_lab(2, 30000, 356, -200);
    set_lab(3, 30000, 100, 56);
    colour_stat[0].pixels = colour_stat[1].pixels = colour_stat[2].pixels = 1;
    EXPECT_EQ(fixed(pair_cost(0, 1), 5), "6.19669");
    EXPECT_EQ(pair_cost(0, 2), 1.0f);
    EXPECT_EQ(pair_cost(0, 3), 1.0f);
}

TEST(PairCost, IdenticalColoursCostNothingWhateverTheCounts)
{
    fresh_tables();
    set_entry(4, 90, 30, 200, 17, 3);
    set_entry(9, 90, 30, 200, 2, 40);
    EXPECT_EQ(pair_cost(4, 9), 0.0f);
}
