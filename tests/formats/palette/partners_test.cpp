// Partner search, the unused-entry step and the partner of entry 0.
#include "base/console.h"
#include "formats/palette/pair_cost.h"
#include "formats/palette/partners.h"
#include "support/palette_tables.h"

#include <gtest/gtest.h>

using namespace nimbrook;
using namespace nimbrook_test;

TEST(Partners, SingleColourGetsACopyInTheFirstFreeEntry)
{
    fresh_tables();
    set_entry(5, 200, 40, 90, 12, 7);
    find_partners();
    EXPECT_EQ(pair_table[5].partner, 0);
    EXPECT_EQ(colour_stat[5].best_cost, 1001.0f);
    use_unused_entries();
    EXPECT_EQ(pair_table[5].partner, 0);
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(palette_colour[0][c], palette_colour[5][c]);
    // The gaps 0..4 are candidates too (no bits, key 0): once entry 5 is served
    // they take the next free entries, 4 ending in entry 6.
    EXPECT_EQ(pair_table[4].partner, 6);
    EXPECT_EQ(colours_used, 7);
}

TEST(Partners, CostOf1001OrMoreIsNeverTaken)
{
    // Black and white with the same single bit cost 1240.167.
    fresh_tables();
    set_entry(3, 0, 0, 0, 1, 0);
    set_entry(9, 255, 255, 255, 1, 0);
    find_partners();
    for (int e : {3, 9}) {
        SCOPED_TRACE(e);
        EXPECT_EQ(pair_table[e].partner, 0);
        EXPECT_EQ(colour_stat[e].best_cost, 1001.0f);
    }
}

TEST(Partners, CheapestUsedEntryWinsAndTiesGoToTheLowestIndex)
{
    fresh_tables();
    set_lab(7, 30000, 0, 0);
    set_lab(3, 30655, 0, 0);    // 6.19669 from entry 7
    set_lab(12, 29345, 0, 0);   // the same cost, higher index
    set_lab(20, 30000, 512, 0); // 2.0 from entry 7, but no pixel shows it
    set_lab(30, 40000, 0, 0);
    colour_stat[7].zeros = 3;
    colour_stat[7].pixels = 3;
    colour_stat[3].pixels = colour_stat[12].pixels = 1;
    colour_stat[30].pixels = colour_stat[30].ones = 2;
    colours_used = 31;
    find_partners();
    EXPECT_EQ(pair_table[7].partner, 3);
    EXPECT_FLOAT_EQ(colour_stat[7].best_cost, pair_cost(3, 7));
    // Entries without bits get no partner. Entry 30 is nearer to 3, but its ones
    // against entry 7's zeros halve that pair's cost.
    EXPECT_EQ(pair_table[3].partner, 0);
    EXPECT_EQ(colour_stat[3].best_cost, 1001.0f);
    EXPECT_EQ(pair_table[30].partner, 7);
}

TEST(Partners, ThresholdIsStrictAndLowerWithU)
{
    // A difference of 5120 in scaled a* costs exactly 20.0.
    struct mode_case {
        int32_t unused_mode;
        int32_t partner_of_0, partner_of_1, colours_used;
    };
    const mode_case cases[] = {
        {1, 1, 2, 3}, // 20.0 is not above 20.0: only entry 1 (no bits) is served
        {2, 2, 3, 4}, // with -u entry 0 qualifies and, having bits, is served first
    };
    for (const mode_case &c : cases) {
        SCOPED_TRACE(c.unused_mode);
        fresh_tables();
        unused_mode = c.unused_mode;
        set_lab(0, 30000, 0, 0);
        set_lab(1, 30000, 5120, 0);
        colour_stat[0].pixels = colour_stat[0].zeros = 3;
        colour_stat[1].pixels = 1;
        colours_used = 2;
        find_partners();
        ASSERT_EQ(colour_stat[0].best_cost, 20.0f);
        use_unused_entries();
        EXPECT_EQ(pair_table[0].partner, c.partner_of_0);
        EXPECT_EQ(pair_table[1].partner, c.partner_of_1);
        EXPECT_EQ(colours_used, c.colours_used);
    }
}

TEST(Partners, NeediestEntryIsServedFirstAndSlotsStayInsideTheTable)
{
    // Black with 1 bit and white with 4 equal bits cost 1240.167: both keep
    // 1001.0, white's key is twice black's. One free slot inside a 3-entry table.
    fresh_tables();
    bmp_palette_entries = 3;
    set_entry(0, 0, 0, 0, 1, 0);
    set_entry(1, 255, 255, 255, 4, 0);
    find_partners();
    use_unused_entries();
    EXPECT_EQ(pair_table[1].partner, 2);
    EXPECT_EQ(pair_table[0].partner, 0);
    EXPECT_EQ(colours_used, 3);
    for (int e = 3; e < 256; ++e)
        ASSERT_EQ(palette_colour[e][0], 0) << e;

    // Equal keys: of the two, the lower index gets the slot.
    fresh_tables();
    bmp_palette_entries = 3;
    set_entry(0, 0, 0, 0, 1, 0);
    set_entry(1, 255, 255, 255, 1, 0);
    find_partners();
    use_unused_entries();
    EXPECT_EQ(pair_table[0].partner, 2);
    EXPECT_EQ(pair_table[1].partner, 0);
}

TEST(Partners, FullPaletteGetsNoCopies)
{
    fresh_tables();
    for (int e = 0; e < 256; ++e)
        set_entry(e, static_cast<uint16_t>(e), static_cast<uint16_t>(255 - e), 0, e % 3, e % 5, 1);
    find_partners();
    pair_row before[256];
    for (int e = 0; e < 256; ++e)
        before[e] = pair_table[e];
    use_unused_entries();
    for (int e = 0; e < 256; ++e)
        ASSERT_EQ(pair_table[e].partner, before[e].partner) << e;
    EXPECT_EQ(colours_used, 256);
}

TEST(Partners, EntryZeroWithoutPartnerTakesTheCheapestUsedEntry)
{
    fresh_tables();
    // Black and near-whites, all with the same single bit: every cost from
    // entry 0 is twice its distance, above 1001; the nearest is taken anyway.
    set_entry(0, 0, 0, 0, 1, 0);
    set_entry(1, 255, 255, 255, 1, 0);
    set_entry(2, 250, 250, 250, 1, 0);
    set_entry(3, 252, 252, 252, 1, 0);
    find_partners();
    ASSERT_EQ(pair_table[0].partner, 0);
    ASSERT_GE(pair_cost(0, 2), 1001.0f);
    give_entry_zero_partner();
    EXPECT_EQ(pair_table[0].partner, 2);
}

TEST(Partners, EntryZeroAloneCannotCarry)
{
    fresh_tables();
    set_entry(0, 10, 20, 30, 5, 3);
    find_partners();
    EXPECT_EXIT((leave_without_exit_handlers(), give_entry_zero_partner()),
                testing::ExitedWithCode(exit_capacity),
                "Palette has no colour to pair with entry 0");
}
