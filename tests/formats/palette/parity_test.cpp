// Parity assignment over partner chains.
#include "base/console.h"
#include "formats/palette/parity.h"
#include "support/palette_tables.h"

#include <gtest/gtest.h>

using namespace nimbrook;
using namespace nimbrook_test;

namespace
{

void counts(int32_t e, int32_t zeros, int32_t ones)
{
    colour_stat[e].zeros = zeros;
    colour_stat[e].ones = ones;
    colour_stat[e].pixels = zeros + ones;
    if (colours_used < e + 1) colours_used = static_cast<uint16_t>(e + 1);
}

void link(int32_t from, int32_t to)
{
    pair_table[from].partner = static_cast<uint8_t>(to);
}

void expect_no_marks_or_weights()
{
    for (int e = 0; e < 256; ++e) {
        ASSERT_LE(pair_table[e].parity, 1) << e;
        ASSERT_EQ(colour_stat[e].weight, 0.0f) << e;
    }
}

} // namespace

TEST(Parity, MutualPairKeepsTheMajorityInEach)
{
    fresh_tables();
    counts(4, 10, 30);
    counts(6, 30, 10);
    link(4, 6);
    link(6, 4);
    assign_parity();
    EXPECT_EQ(pair_table[4].parity, 1);
    EXPECT_EQ(pair_table[6].parity, 0);
    expect_no_marks_or_weights();
}

TEST(Parity, BalancedEntryAgainstAFreeSlotCopy)
{
    fresh_tables();
    counts(2, 5, 5);
    link(2, 9); // 9 shows no pixel: the copy is the root with weight 0
    colours_used = 10;
    assign_parity();
    EXPECT_EQ(pair_table[9].parity, 0);
    EXPECT_EQ(pair_table[2].parity, 1);
    expect_no_marks_or_weights();
}

TEST(Parity, ChainIntoAPairIsDecidedAtItsRoot)
{
    // 2 -> 5 <-> 7: the root 5 weighs r(5) - r(2) - r(7) = 2 - 3.16 - 0 < 0,
    // so 5 takes parity 0 although its own pixels lean to 1.
    fresh_tables();
    counts(2, 0, 10);
    counts(5, 0, 4);
    counts(7, 5, 5);
    link(2, 5);
    link(5, 7);
    link(7, 5);
    assign_parity();
    EXPECT_EQ(pair_table[5].parity, 0);
    EXPECT_EQ(pair_table[2].parity, 1);
    EXPECT_EQ(pair_table[7].parity, 1);
    expect_no_marks_or_weights();
}

TEST(Parity, ChainIntoAnEarlierChainFlipsItsScorePerLink)
{
    // 1 <-> 2 is walked first (root 1, weight r(1) - r(2) = 3.46). Then 3 -> 2
    // adds r(3) = -4.47 at root 1, two links away: root 1 ends below 0.
    fresh_tables();
    counts(1, 0, 3);
    counts(2, 3, 0);
    counts(3, 20, 0);
    link(1, 2);
    link(2, 1);
    link(3, 2);
    assign_parity();
    EXPECT_EQ(pair_table[1].parity, 0);
    EXPECT_EQ(pair_table[2].parity, 1);
    EXPECT_EQ(pair_table[3].parity, 0);
    expect_no_marks_or_weights();

    // Without entry 3 the pair decides on its own leans.
    fresh_tables();
    counts(1, 0, 3);
    counts(2, 3, 0);
    link(1, 2);
    link(2, 1);
    assign_parity();
    EXPECT_EQ(pair_table[1].parity, 1);
    EXPECT_EQ(pair_table[2].parity, 0);
}

TEST(Parity, DefaultPartnerZeroAndUnreachedEntries)
{
    fresh_tables();
    counts(0, 1, 8);
    counts(9, 8, 1);
    link(0, 9);
    link(9, 0);
    counts(4, 0, 6);
    link(4, 0);                 // partner defaulted to entry 0
    colour_stat[12].pixels = 3; // used, no bits, nobody's partner
    colours_used = 13;
    assign_parity();
    EXPECT_NE(pair_table[4].parity, pair_table[0].parity);
    EXPECT_NE(pair_table[9].parity, pair_table[0].parity);
    EXPECT_EQ(pair_table[12].parity, 0);
    for (int e = 13; e < 256; ++e)
        ASSERT_EQ(pair_table[e].parity, 0) << e;
    expect_no_marks_or_weights();
    check_partner_parities(); // returns: every carrying entry can switch
}

TEST(Parity, PartnersEndOppositeOnRandomSchemes)
{
    // Any partner map the search can make (no cycle longer than a pair):
    // every carrying entry ends opposite to its partner, except entry 0 alone.
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        fresh_tables();
        const int n = 2 + static_cast<int>(next(40));
        for (int e = 0; e < n; ++e)
            if (next(4) != 0)
                counts(e, static_cast<int32_t>(next(20)), static_cast<int32_t>(next(20)));
        colours_used = static_cast<uint16_t>(n);
        // Partners toward lower entries, or to a random entry without bits, or mutual.
        for (int e = 1; e < n; ++e) {
            if (carried_bits(e) == 0 || pair_table[e].partner != 0) continue;
            const int p = static_cast<int>(next(static_cast<uint32_t>(e)));
            link(e, p);
            if (carried_bits(p) != 0 && next(3) == 0 && pair_table[p].partner == 0 && p != 0)
                link(p, e);
        }
        if (carried_bits(0) != 0) {
            int p = 1;
            while (p < n && carried_bits(p) == 0)
                ++p;
            if (p == n) continue;
            link(0, p);
        }
        assign_parity();
        expect_no_marks_or_weights();
        for (int e = 0; e < n; ++e) {
            if (carried_bits(e) == 0) continue;
            ASSERT_NE(pair_table[e].parity, pair_table[pair_table[e].partner].parity) << e;
        }
    }
}

TEST(Parity, SameParityPartnerIsRefused)
{
    fresh_tables();
    counts(0, 3, 1);
    assign_parity(); // entry 0 as its own partner
    EXPECT_EXIT((leave_without_exit_handlers(), check_partner_parities()),
                testing::ExitedWithCode(exit_capacity), "encoding scheme is inconsistent");
}
