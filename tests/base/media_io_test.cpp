// The media-file primitives the WAV walker reads and rewrites its headers
// through: little-endian values, tags, short reads, failed writes, and the
// check that a positioning call stands between a read and a write.
#include "base/console.h"
#include "base/harness.h"
#include "base/media_io.h"
#include "base/state.h"
#include "support/bytes.h"
#include "support/exit_directly.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <vector>

using namespace nimbrook;
using nimbrook_test::file_with;

namespace
{

void open_media(const std::vector<uint8_t> &data)
{
    reset_state();
    fatal_hook = nimbrook_test::exit_directly;
    media_file = file_with(data);
}

const uint8_t two_bytes[2] = {1, 2};

} // namespace

TEST(MediaIo, LittleEndianValuesAndTags)
{
    open_media({0x02, 0x01, 0x02, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 'X', 'A', 'V', 'E', 'W',
                'A', 'V', 'E', 0x80});
    EXPECT_EQ(read_u16(), 258u);
    EXPECT_EQ(read_u32(), 258u);
    EXPECT_EQ(read_u32(), 0xFFFFFFFFu); // no sign: the walker widens it as a size
    EXPECT_EQ(match_tag("WAVE"), 0);    // only the first byte differs
    EXPECT_EQ(media_tell(), 14);        // and all four were consumed
    EXPECT_EQ(match_tag("WAVE"), 1);
    EXPECT_EQ(read_u8(), 0x80u);
    std::fclose(media_file);
}

TEST(MediaIo, ShortReadsAreStatusEleven)
{
    struct short_case {
        const char *name;
        std::vector<uint8_t> data;
        int what; // 0 read_u8, 1 read_u16, 2 read_u32, 3 match_tag
    };
    const short_case cases[] = {
        {"read_u8 at the end", {}, 0},
        {"read_u16 with one byte", {0x01}, 1},
        {"read_u32 with three bytes", {0x01, 0x02, 0x03}, 2},
        {"tag cut short, bytes differ", {'R', 'X'}, 3},
    };
    for (const short_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                open_media(c.data);
                if (c.what == 0) read_u8();
                if (c.what == 1) read_u16();
                if (c.what == 2) read_u32();
                if (c.what == 3) match_tag("RIFF");
                std::fputs("returned", stderr);
                nimbrook_test::exit_directly(0);
            },
            testing::ExitedWithCode(exit_eof),
            "^Error: Unexpected end of file encountered - aborting.\n$");
    }
}

TEST(MediaIo, WriteU16WritesLowByteFirstInPlace)
{
    open_media({0xAA, 0xBB, 0x0C, 0x00, 0xCC});
    ASSERT_EQ(media_seek(2), 0);
    write_u16(16);
    ASSERT_EQ(media_seek(0), 0);
    uint8_t back[5];
    ASSERT_EQ(media_read(back, 5), 5u);
    EXPECT_EQ(back[0], 0xAA);
    EXPECT_EQ(back[1], 0xBB);
    EXPECT_EQ(back[2], 0x10);
    EXPECT_EQ(back[3], 0x00);
    EXPECT_EQ(back[4], 0xCC);
    std::fclose(media_file);
}

// A write that fails at once, or when a later seek writes it out, is status 13.
TEST(MediaIo, FailedWritesAreStatusThirteen)
{
    EXPECT_EXIT(
        {
            reset_state();
            fatal_hook = nimbrook_test::exit_directly;
            media_file = std::fopen("/dev/full", "r+b");
            std::setvbuf(media_file, nullptr, _IONBF, 0);
            media_write(two_bytes, 2);
        },
        testing::ExitedWithCode(exit_write_failed), "^Error: Write failed - aborting.\n$");
    EXPECT_EXIT(
        {
            reset_state();
            fatal_hook = nimbrook_test::exit_directly;
            hide_mode = 1;
            media_file = std::fopen("/dev/full", "r+b");
            media_write(two_bytes, 2); // held in the stream's buffer
            media_seek(0);
            read_u8(); // the stream moves, and must write the two bytes out first
        },
        testing::ExitedWithCode(exit_write_failed), "^Error: Write failed - aborting.\n$");
}

// Reading and writing the update stream without a positioning call in
// between is caught in builds with assertions (the sanitizer build).
TEST(MediaIo, ReadThenWriteNeedsASeekBetween)
{
#ifdef NDEBUG
    GTEST_SKIP() << "assertions are off in this build";
#else
    EXPECT_DEATH(
        {
            open_media({1, 2, 3, 4});
            read_u8();
            const uint8_t b[1] = {9};
            media_write(b, 1);
        },
        "without a seek");
    EXPECT_DEATH(
        {
            open_media({1, 2, 3, 4});
            const uint8_t b[1] = {9};
            media_write(b, 1);
            read_u8();
        },
        "without a seek");
    // with a seek between, both orders are fine
    open_media({1, 2, 3, 4});
    read_u8();
    ASSERT_EQ(media_seek(1), 0);
    const uint8_t b[1] = {9};
    media_write(b, 1);
    ASSERT_EQ(media_skip(0), 0);
    EXPECT_EQ(read_u8(), 3u);
    std::fclose(media_file);
#endif
}
