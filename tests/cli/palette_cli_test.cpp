// Hiding in and extracting from colour-mapped bitmaps through the program:
// header kinds, top-down rows, few colours, short colour tables, every prefix
// class, each palette switch, tiny pictures and the refusals.
#include "support/palette_check.h"

#include "support/cli.h"
#include "support/tools.h"

#include <gtest/gtest.h>

using namespace nimbrook_test;

namespace
{

// Runs the program on generated 8-bit bitmaps and judges it by exit status, standard error and the
// bytes left in the media file. shape_of describes a picture, build_palette_bmp turns that into
// file bytes plus the layout the checks need, and hide_extract_check covers the round trip.
// Parameterised tests cross a table of shapes with payload sizes and switch sets; single tests
// cover larger prefixes, progress texts, header counts, refusals and failing writes. A test that
// calls the program itself first writes media and payload into a directory from temp_dir, because
// hiding changes the media in place.
struct fixture_case {
    const char *name;
    palette_bmp_shape shape;
};

// With the default first 0 and step 1 the picture uses indices 0 to colours - 1; other values
// shift or spread them, so 2 colours from 7 in steps of 193 give 7 and 200. A negative height asks
// for top-down rows. Nothing ties the colours to the entries, so a shape can point beyond its own
// table, which the refusal cases rely on.
palette_bmp_shape shape_of(uint32_t header, int32_t width, int32_t height, int32_t entries,
                           int32_t colours, int32_t first = 0, int32_t step = 1)
{
    palette_bmp_shape s;
    s.header_size = header;
    s.width = width;
    s.height = height;
    s.entries = entries;
    s.colours = colours;
    s.first_index = first;
    s.index_step = step;
    return s;
}

// These shapes must round-trip, so their indices stay below the table length: ShortTableGaps has
// 40 entries and uses 1, 10, 19 and 28. A width of 61 leaves 3 padding bytes in each row, since
// bitmap rows end on a multiple of 4. GoogleTest builds test names from the first column, so it
// must hold distinct names without spaces or punctuation.
const fixture_case fixture_cases[] = {
    {"Windows3", shape_of(40, 64, 48, 256, 256)},
    {"Os2v1", shape_of(12, 64, 48, 256, 256)},
    {"Os2v2", shape_of(64, 64, 48, 256, 256)},
    {"TopDownPaddedRows", shape_of(40, 61, -37, 256, 256)},
    {"TwoColoursUsed", shape_of(40, 64, 48, 256, 2, 7, 193)},
    {"SixteenColours", shape_of(40, 64, 48, 256, 16, 3, 5)},
    {"FewColoursOs2v1", shape_of(12, 33, 20, 256, 5, 250, 1)},
    {"ShortTable16", shape_of(40, 64, 64, 16, 16)},
    {"ShortTable16Os2v1", shape_of(12, 64, 64, 16, 16)},
    {"ShortTableFull", shape_of(40, 30, 20, 6, 6)},
    {"ShortTableGaps", shape_of(64, 30, 20, 40, 4, 1, 9)},
    {"NarrowRows", shape_of(40, 5, 40, 256, 30)},
    {"RowsLongerThanAChunk", shape_of(40, 10300, 3, 256, 256)},
};

const std::vector<std::string> option_sets[] = {
    {}, {"-nc"}, {"-u"}, {"-nu"}, {"-nc", "-nu"}, {"-u", "-nc"},
};

class PaletteFixture : public testing::TestWithParam<fixture_case>
{
};

} // namespace

TEST_P(PaletteFixture, RoundTripsWithEveryOption)
{
    const palette_bmp f = build_palette_bmp(GetParam().shape);
    // A pixel takes one byte, so this product is the pixel count. Using stride instead would count
    // row padding and overstate the capacity.
    const int64_t pixels = static_cast<int64_t>(f.rows * f.row_bytes);
    const int64_t capacity = largest_payload(pixels, 1);
    for (const std::vector<std::string> &opts : option_sets) {
        for (int64_t size : {int64_t{0}, int64_t{1}, int64_t{63}, int64_t{64}, capacity}) {
            // Small shapes cannot hold the larger sizes: NarrowRows has 5 x 40 = 200 pixels, at
            // most 25 bytes at one bit per pixel, so 63 and 64 are passed over.
            if (size > capacity) continue;
            SCOPED_TRACE(testing::Message()
                         << "payload " << size << " options " << testing::PrintToString(opts));
            hide_extract_check(f, random_bytes(static_cast<size_t>(size), 11 + size), opts,
                               {size == capacity});
            // A fatal assertion inside the helper only leaves the helper. Without this line the
            // loops would go on and bury the first failure under later ones.
            if (testing::Test::HasFatalFailure()) return;
        }
    }
}

TEST_P(PaletteFixture, OneByteBeyondCapacityLeavesTheFileAlone)
{
    const palette_bmp f = build_palette_bmp(GetParam().shape);
    const int64_t capacity = largest_payload(static_cast<int64_t>(f.rows * f.row_bytes), 1);
    const std::string dir = temp_dir();
    write_file(dir + "/m.bmp", f.data);
    // One byte more than the largest payload is the smallest input that must fail. Together with
    // the round trip at exactly the capacity it pins the limit from both sides.
    write_file(dir + "/s.bin", random_bytes(static_cast<size_t>(capacity + 1), 3));
    const run_result r = run_nimbrook({dir + "/m.bmp", dir + "/s.bin"});
    EXPECT_EQ(r.status, exit_capacity);
    EXPECT_EQ(r.err.find("Error: Capacity of media file exhausted.\n") != std::string::npos, true);
    EXPECT_TRUE(read_file(dir + "/m.bmp") == f.data);
}

INSTANTIATE_TEST_SUITE_P(Palette, PaletteFixture, testing::ValuesIn(fixture_cases),
                         [](const testing::TestParamInfo<fixture_case> &i) {
                             return std::string(i.param.name);
                         });

TEST(PaletteCli, LargerPrefixClasses)
{
    // 332800 pixels take a 3-byte prefix; 8760000 a 4-byte one.
    struct big_case {
        int32_t width, height;
        int64_t payload;
    };
    // One bit per pixel bounds the room, prefix included: 332800 pixels give 41600 bytes and
    // 8760000 give 1095000, so each payload lies below its bound. The shapes in the fixture table
    // stop at 10300 x 3 = 30900 pixels and do not reach these prefix sizes.
    const big_case cases[] = {
        {640, 520, 41024},
        {640, 520, largest_payload(640 * 520, 1)},
        {3000, 2920, 1089600},
    };
    for (const big_case &c : cases) {
        SCOPED_TRACE(c.payload);
        palette_bmp_shape s = shape_of(40, c.width, c.height, 256, 256);
        const palette_bmp f = build_palette_bmp(s);
        hide_extract_check(f, random_bytes(static_cast<size_t>(c.payload), 5), {}, {true});
    }
}

TEST(PaletteCli, FewerThanEightPixelsWithAnEmptyPayload)
{
    // The prefix is only partly written, both runs end normally and the
    // extraction is empty; one byte does not fit.
    struct tiny_case {
        int32_t width, height;
        uint32_t header;
    };
    // The pictures have 1, 4, 7 and 6 pixels, so even the largest is one bit short of a byte, and
    // the three header sizes each occur.
    const tiny_case cases[] = {{1, 1, 40}, {2, 2, 40}, {7, 1, 12}, {3, 2, 64}};
    for (const tiny_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        const palette_bmp f = build_palette_bmp(shape_of(c.header, c.width, c.height, 256, 3));
        hide_extract_check(f, {}, {});
        hide_extract_check(f, {}, {"-nu"});
        const std::string dir = temp_dir();
        write_file(dir + "/m.bmp", f.data);
        write_file(dir + "/s.bin", {0x41});
        EXPECT_EQ(run_nimbrook({dir + "/m.bmp", dir + "/s.bin"}).status, exit_capacity);
    }
}

TEST(PaletteCli, ExtractionFromACutFileEndsWithStatus11)
{
    const palette_bmp f = build_palette_bmp(shape_of(40, 64, 48, 256, 256));
    const std::string dir = temp_dir();
    write_file(dir + "/m.bmp", f.data);
    write_file(dir + "/s.bin", random_bytes(300, 4));
    ASSERT_EQ(run_nimbrook({dir + "/m.bmp", dir + "/s.bin"}).status, exit_ok);
    bytes cut = read_file(dir + "/m.bmp");
    // Keeps 20 whole rows and 17 pixels of the next, 20 x 64 + 17 = 1297 pixels. The 300 hidden
    // bytes need 2400, so extraction must run out of file, while the headers and colour table stay
    // intact.
    cut.resize(f.pixel_pos + 20 * f.stride + 17);
    write_file(dir + "/m.bmp", cut);
    const run_result r = run_nimbrook({"-x", dir + "/m.bmp", dir + "/o.bin"});
    EXPECT_EQ(r.status, exit_eof);
    EXPECT_NE(r.err.find("Error: Unexpected end of file encountered - aborting.\n"),
              std::string::npos);
}

TEST(PaletteCli, VerboseProgressTexts)
{
    const palette_bmp f = build_palette_bmp(shape_of(40, 16, 8, 256, 20));
    const std::string dir = temp_dir();
    write_file(dir + "/m.bmp", f.data);
    write_file(dir + "/s.bin", {1, 2, 3});
    const run_result hide = run_nimbrook({"-v", dir + "/m.bmp", dir + "/s.bin"});
    ASSERT_EQ(hide.status, exit_ok) << hide.err;
    // The commas keep these as separate pieces, each searched for on its own, so other output may
    // stand between them without failing the test.
    const char *steps[] = {
        "Hiding ... \nAnalyzing palette ... Done.\nAnalyzing picture ... ",
        "Done.\nFinding optimal encoding scheme ... Done.\nOptimizing palette ... ",
        "Done.\nEncoding data ... ", "Done.\n3 Bytes hidden in file <"};
    size_t at = 0;
    for (const char *s : steps) {
        // Starting from the previous match makes the order of the steps part of the check. The
        // assertion below stops the test at the first missing piece, before its npos could serve
        // as a start position.
        at = hide.err.find(s, at);
        ASSERT_NE(at, std::string::npos) << s << "\n" << hide.err;
    }
    const run_result x = run_nimbrook({"-v", "-x", dir + "/m.bmp", dir + "/o.bin"});
    ASSERT_EQ(x.status, exit_ok) << x.err;
    EXPECT_NE(
        x.err.find("Unveiling ... \nGetting the encoding scheme ... Done.\nDecoding data ... "),
        std::string::npos)
        << x.err;
    // Quiet and normal runs show none of it.
    const run_result quiet = run_nimbrook({"-x", dir + "/m.bmp", dir + "/o.bin"});
    EXPECT_EQ(quiet.err.find("encoding scheme"), std::string::npos);
}

TEST(PaletteCli, CountsAreSetEvenWhenNothingIsFilled)
{
    // Every entry shown: no copies, yet both counts become colours_used (256),
    // here above the 16 the header declared; with -nu they stay as they were.
    palette_bmp f = build_palette_bmp(shape_of(40, 64, 16, 256, 256));
    // Offsets 46 and 50 hold the colours-used and colours-important counts of a 40-byte header,
    // little-endian. They now say 16 and 3 while the pixels still use 256 entries, and the run
    // must succeed all the same.
    f.data[46] = 16;
    f.data[47] = 0;
    f.data[50] = 3;
    f.data[51] = 0;
    for (const char *opt : {"", "-nu"}) {
        SCOPED_TRACE(opt);
        const std::string dir = temp_dir();
        write_file(dir + "/m.bmp", f.data);
        write_file(dir + "/s.bin", {9, 9});
        std::vector<std::string> args;
        // The empty string stands for no switch and is left out, as passing it would hand the
        // program an extra, empty argument.
        if (*opt != '\0') args.push_back(opt);
        args.push_back(dir + "/m.bmp");
        args.push_back(dir + "/s.bin");
        ASSERT_EQ(run_nimbrook(args).status, exit_ok);
        const bytes after = read_file(dir + "/m.bmp");
        // Both counts are compared as one run of eight bytes. 256 is stored low byte first as 0,
        // 1, 0, 0; with -nu the 16 and 3 set above must survive.
        const bytes expected_46 =
            *opt ? bytes{16, 0, 0, 0, 3, 0, 0, 0} : bytes{0, 1, 0, 0, 0, 1, 0, 0};
        EXPECT_TRUE(bytes(after.begin() + 46, after.begin() + 54) == expected_46);
    }
}

TEST(PaletteCli, RefusalsLeaveTheFileUnchanged)
{
    struct refusal {
        const char *name;
        palette_bmp_shape shape;
        std::vector<std::string> opts;
        int status;
        const char *message;
    };
    // In the first case 17 colours use indices 0 to 16, one beyond 16 entries; in the second,
    // indices 3 and 4 meet a table of 4. The last two leave entry 0 without a partner, once
    // because -nu keeps free entries out of use and once because a 1-entry table has none.
    const refusal cases[] = {
        {"pixel beyond a short table",
         shape_of(40, 64, 64, 16, 17),
         {},
         exit_unknown_format,
         "Error (BMP): Pixel refers to an entry beyond the colour table.\n"},
        {"pixel beyond a short OS/2 table",
         shape_of(12, 8, 8, 4, 2, 3, 1),
         {},
         exit_unknown_format,
         "Error (BMP): Pixel refers to an entry beyond the colour table.\n"},
        {"no colour table at all",
         shape_of(40, 8, 8, 0, 1),
         {},
         exit_unknown_format,
         "Error (BMP): Pixel refers to an entry beyond the colour table.\n"},
        {"entry 0 alone, no free entries",
         shape_of(40, 8, 8, 256, 1),
         {"-nu"},
         exit_capacity,
         "Error: Palette has no colour to pair with entry 0 - aborting.\n"},
        {"entry 0 alone in a 1-entry table",
         shape_of(40, 8, 8, 1, 1),
         {},
         exit_capacity,
         "Error: Palette has no colour to pair with entry 0 - aborting.\n"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        const palette_bmp f = build_palette_bmp(c.shape);
        const std::string dir = temp_dir();
        write_file(dir + "/m.bmp", f.data);
        // Four bytes fit an 8 x 8 picture, as the test of entry 0 with a free entry shows, so the
        // capacity status in the last two cases comes from the missing partner and not from the
        // size.
        write_file(dir + "/s.bin", {1, 2, 3, 4});
        std::vector<std::string> args = c.opts;
        args.push_back(dir + "/m.bmp");
        args.push_back(dir + "/s.bin");
        const run_result r = run_nimbrook(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(read_file(dir + "/m.bmp") == f.data);
    }
}

TEST(PaletteCli, EntryZeroAloneIsServedByAFreeEntry)
{
    // The single-colour picture at index 0 that -nu refuses works by default.
    hide_extract_check(build_palette_bmp(shape_of(40, 8, 8, 256, 1)), {1, 2, 3, 4}, {});
}

TEST(PaletteCli, FailedColourTableWriteStopsBeforeAnyPixel)
{
    if (!have_strace()) GTEST_SKIP() << "needs strace (Debian package strace)";
    // The first write reaching the media file is the counts (40-byte header)
    // or the table (12-byte header); the second is the table.
    struct write_case {
        uint32_t header;
        int nth_write;
    };
    // For the 40-byte header, 1 fails the counts and 2 lets them through and fails the table. The
    // 12-byte header has no counts, so its first write is already the table.
    const write_case cases[] = {{40, 1}, {40, 2}, {12, 1}};
    for (const write_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.header << " write " << c.nth_write);
        const palette_bmp f = build_palette_bmp(shape_of(c.header, 64, 48, 256, 256));
        const std::string dir = temp_dir();
        const std::string media = dir + "/m.bmp";
        write_file(media, f.data);
        write_file(dir + "/s.bin", random_bytes(100, 1));
        // The prefix puts the program under strace. -P restricts tracing to the media path, so
        // writes to standard error are neither counted nor failed, and the "+" after the number
        // fails each later write too, so a retry cannot succeed. -qq and -o /dev/null keep
        // strace's own text out of the standard error compared below.
        run_options o;
        // Leak checking cannot run under ptrace; it would end a sanitizer build's run.
        o.prefix = {"env",
                    "ASAN_OPTIONS=detect_leaks=0",
                    "strace",
                    "-f",
                    "-qq",
                    "-o",
                    "/dev/null",
                    "-P",
                    media,
                    "-e",
                    "trace=write",
                    "-e",
                    "inject=write:error=EIO:when=" + std::to_string(c.nth_write) + "+"};
        const run_result r = run_nimbrook({"-q", media, dir + "/s.bin"}, o);
        EXPECT_EQ(r.status, exit_write_failed) << r.err;
        EXPECT_EQ(r.err, "Error: Write failed - aborting.\n");
        const bytes after = read_file(media);
        // Only the pixel area is compared, because in the case where the second write fails the
        // counts may already have changed.
        EXPECT_TRUE(pixels_of(f, after) == pixels_of(f, f.data)) << "pixels were embedded";
        EXPECT_EQ(after.size(), f.data.size());
    }
}
