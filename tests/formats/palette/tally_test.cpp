// Dry-run counting: per-entry pixels, zeros and ones against the bits a
// hiding run places, one pixel at a time and in chunks.
#include "engine/stream.h"
#include "formats/palette/prepare.h"
#include "support/bmp_builder.h"
#include "support/palette_check.h"
#include "support/palette_tables.h"

#include "support/cli.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace nimbrook;
using namespace nimbrook_test;

namespace
{

// State as the driver leaves it before the first block, hiding payload in n pixels.
FILE *start_hiding(const bytes &payload, int64_t n)
{
    fresh_tables();
    FILE *f = std::tmpfile();
    if (!payload.empty()) std::fwrite(payload.data(), 1, payload.size(), f);
    std::fflush(f);
    payload_file = f;
    stored_length = static_cast<int64_t>(payload.size());
    payload_remaining = stored_length;
    sample_count = n;
    density = 1;
    byte_source = prefix_source;
    return f;
}

} // namespace

TEST(Tally, CountsMatchTheBitsOfTheRealPass)
{
    struct tally_case {
        int64_t pixels;
        size_t payload;
        size_t piece; // pixels handed over per call; 0: one by one with tally_pixel
    };
    const tally_case cases[] = {
        {5000, 0, 0},         {5000, 100, 0},     {5000, 100, 10240}, {5000, 618, 7},
        {30000, 3740, 10240}, {30000, 1000, 333}, {20, 0, 3},
    };
    for (const tally_case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.pixels << " pixels, " << c.payload << " bytes, pieces " << c.piece);
        const bytes payload = nimbrook_test::random_bytes(c.payload, 9);
        const bytes picture = nimbrook_test::random_bytes(static_cast<size_t>(c.pixels), 4);
        const std::vector<int8_t> pattern = carried_pattern(payload, c.pixels);
        int32_t pixels[256] = {}, zeros[256] = {}, ones[256] = {};
        for (size_t i = 0; i < picture.size(); ++i) {
            ++pixels[picture[i]];
            if (pattern[i] == 0) ++zeros[picture[i]];
            if (pattern[i] == 1) ++ones[picture[i]];
        }
        FILE *f = start_hiding(payload, c.pixels);
        if (c.piece == 0) {
            for (uint8_t p : picture)
                tally_pixel(p);
        } else {
            for (size_t i = 0; i < picture.size(); i += c.piece)
                tally_pixels(picture.data() + i, std::min(c.piece, picture.size() - i));
        }
        for (int e = 0; e < 256; ++e) {
            ASSERT_EQ(colour_stat[e].pixels, pixels[e]) << e;
            ASSERT_EQ(colour_stat[e].zeros, zeros[e]) << e;
            ASSERT_EQ(colour_stat[e].ones, ones[e]) << e;
        }
        // A whole pass draws every bit: nothing is left in the bit buffer.
        if (c.pixels >= 8) {
            EXPECT_EQ(take_count, 0);
            EXPECT_EQ(payload_remaining, 0);
        }
        std::fclose(f);
        payload_file = nullptr;
    }
}

TEST(Tally, ColoursUsedIsOnePastTheHighestEntryShown)
{
    FILE *f = start_hiding({}, 100);
    tally_pixel(3);
    tally_pixel(9);
    tally_pixel(4);
    EXPECT_EQ(colours_used, 10);
    tally_pixel(255);
    EXPECT_EQ(colours_used, 256);
    std::fclose(f);
    payload_file = nullptr;
}
