// Palette-index embedders and reader on tables and buffers in memory.
#include "base/console.h"
#include "base/media_io.h"
#include "engine/stream.h"
#include "formats/palette/palette_carrier.h"
#include "support/palette_tables.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

using namespace nimbrook;
using namespace nimbrook_test;

namespace
{

// Every sample carries one bit, and the next bits handed out are those of
// bits, least significant first (at most 8 at a time).
void bits_ahead(uint32_t bits, int32_t count)
{
    spread_base = 1;
    spread_step = 0;
    spread_slots = 1;
    take_buf = bits;
    take_count = count;
}

} // namespace

TEST(PaletteCarrier, PixelsGoToThePartnerOnlyWhenTheBitDiffers)
{
    fresh_tables();
    pair_table[4] = {9, 0};
    pair_table[9] = {4, 1};
    bits_ahead(0b1010, 4);
    uint8_t pixels[] = {4, 4, 9, 9};
    embed_palette(pixels, 4);
    EXPECT_EQ(std::vector<uint8_t>(pixels, pixels + 4), (std::vector<uint8_t>{4, 9, 4, 9}));

    // The switch is one step: 9 goes to its own partner 12, not back to 4.
    pair_table[4] = {9, 0};
    pair_table[9] = {12, 1};
    pair_table[12] = {9, 0};
    bits_ahead(0b00001, 5);
    uint8_t chain[] = {4, 9, 12, 9, 4};
    embed_palette(chain, 5);
    EXPECT_EQ(std::vector<uint8_t>(chain, chain + 5), (std::vector<uint8_t>{9, 12, 12, 12, 4}));
}

TEST(PaletteCarrier, GroupsOfEightMatchPixelByPixel)
{
    // 1000 pixels with a spreader of 301 bits over 1000 slots, once in one
    // call and once in calls of 1 to 13 pixels: same pixels, same bits used.
    std::vector<uint8_t> whole(1000), pieces(1000);
    for (size_t i = 0; i < whole.size(); ++i)
        whole[i] = pieces[i] = static_cast<uint8_t>(i * 37 % 256);
    auto setup = [] {
        fresh_tables();
        for (int e = 0; e < 256; ++e)
            pair_table[e] = {static_cast<uint8_t>(255 - e), static_cast<uint8_t>(e & 1)};
        spread_slots = 1000;
        spread_base = 0;
        spread_step = 301;
        spread_acc = 500;
        byte_source = [] { return int32_t{0x3C}; };
    };
    setup();
    embed_palette(whole.data(), 1000);
    const uint32_t buf = take_buf;
    const int32_t count = take_count;
    const int64_t acc = spread_acc;
    setup();
    for (int32_t i = 0, n = 1; i < 1000; i += n, n = n % 13 + 1)
        embed_palette(pieces.data() + i, std::min(n, 1000 - i));
    EXPECT_TRUE(whole == pieces);
    EXPECT_EQ(take_buf, buf);
    EXPECT_EQ(take_count, count);
    EXPECT_EQ(spread_acc, acc);
}

TEST(PaletteCarrier, PrefixHandsOverAtItsLastBitAcrossChunks)
{
    // A one-byte prefix: prefix_done is seen at pixel 0, the switch comes at
    // pixel 7, in the middle of the second of two chunks of 5.
    fresh_tables();
    for (int e = 0; e < 256; ++e)
        pair_table[e] = {static_cast<uint8_t>(e ^ 1), static_cast<uint8_t>(e & 1)};
    spread_base = 0;
    spread_step = 0; // no pixel after the prefix carries a bit
    spread_slots = 1;
    take_buf = 0;
    take_count = 8;
    prefix_done = 1;
    embed_samples = embed_palette_prefix;
    uint8_t pixels[10] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    embed_samples(pixels, 5);
    EXPECT_EQ(palette_tail, 3);
    EXPECT_EQ(embed_samples, embed_palette_prefix);
    embed_samples(pixels + 5, 5);
    EXPECT_EQ(palette_tail, 0);
    EXPECT_EQ(embed_samples, embed_palette);
    // Bits of 0 turn the parity-1 entry into its partner 0 for the 8 prefix pixels only.
    EXPECT_EQ(std::vector<uint8_t>(pixels, pixels + 10),
              (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 1, 1}));
}

TEST(PaletteCarrier, ReaderTakesEveryPixelAndEndsAtTheEndOfTheFile)
{
    fresh_tables();
    pair_table[7].parity = 1;
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    const uint8_t row[] = {7, 3, 7, 7, 3};
    std::fwrite(row, 1, sizeof row, f);
    std::rewind(f);
    media_file = f;
    bmp_row_bytes = 6; // one pixel more than the file holds
    EXPECT_EQ(read_palette_bit(1), 1u);
    EXPECT_EQ(read_palette_bit(1), 0u);
    EXPECT_EQ(read_palette_bit(0), 0u); // consumed, carries nothing
    EXPECT_EQ(read_palette_bit(1), 1u);
    EXPECT_EQ(read_palette_bit(1), 0u);
    EXPECT_EXIT((leave_without_exit_handlers(), read_palette_bit(1)),
                testing::ExitedWithCode(exit_eof), "Unexpected end of file encountered");
    std::fclose(f);
    media_file = nullptr;
}
