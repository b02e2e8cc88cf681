// Colour-mapped bitmaps written by ImageMagick: Windows 3 and OS/2 headers,
// each palette switch, payloads of every prefix class that fits; 4- and 1-bit
// files it writes for fewer colours are refused.
#include "support/palette_check.h"

#include "support/cli.h"
#include "support/tools.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace nimbrook_test;

namespace
{

// Runs convert with the input and options of args, writing format (BMP3: or
// BMP2:) to path; true when it succeeded.
bool convert_to(const std::string &args, const std::string &format, const std::string &path)
{
    // args goes in unquoted so that the shell splits it into separate options, which means callers
    // must pass text that is ready for the shell. Format and path are quoted together as one word,
    // and convert's own messages are dropped, leaving its exit status as the only sign of failure.
    return run_shell("convert " + args + " " + shell_quote(format + path) + " >/dev/null 2>&1") ==
           0;
}

struct magick_case {
    const char *name;
    const char *args;   // convert's input and options
    const char *format; // output format prefix
};

// -compress none matters for the Windows 3 rows, as 8-bit output may otherwise be run-length
// encoded and be refused. The fixed -seed keeps the plasma picture repeatable between runs.
const magick_case magick_cases[] = {
    {"rose, Windows 3", "rose: -colors 256 -type Palette -compress none", "BMP3:"},
    {"rose, OS/2 1", "rose: -colors 256 -type Palette -compress none", "BMP2:"},
    {"logo, Windows 3", "logo: -colors 256 -type Palette -compress none", "BMP3:"},
    {"plasma, Windows 3",
     "-size 120x90 -seed 4 plasma:fractal -colors 256 -type Palette -compress none", "BMP3:"},
};

} // namespace

TEST(PaletteImageMagick, RoundTripsWithEveryOption)
{
    if (!have_imagemagick()) GTEST_SKIP() << "needs ImageMagick (Debian package imagemagick)";
    for (const magick_case &c : magick_cases) {
        SCOPED_TRACE(c.name);
        const std::string path = temp_dir() + "/in.bmp";
        ASSERT_TRUE(convert_to(c.args, c.format, path));
        const bytes data = read_file(path);
        const palette_bmp f = describe_palette_bmp(data);
        // The bit depth sits at offset 24 after a 12-byte header's start and at 28 for the longer
        // one. It must be 8 before the capacity is worked out, since that takes one byte as one
        // pixel.
        ASSERT_EQ(data[f.header_size == 12 ? 24 : 28], 8) << "not an 8-bit file";
        const int64_t capacity = largest_payload(static_cast<int64_t>(f.rows * f.row_bytes), 1);
        // The first element spells out its type because the nested braces after it give the
        // compiler nothing to deduce the list's element type from.
        for (const std::vector<std::string> &opts :
             {std::vector<std::string>{}, {"-nc"}, {"-u"}, {"-nu"}}) {
            // No size needs skipping here: the 120 x 90 plasma has 10800 pixels, room for up to
            // 1350 bytes with the prefix, well above 64.
            for (int64_t size : {int64_t{0}, int64_t{1}, int64_t{64}, capacity}) {
                SCOPED_TRACE(testing::Message() << size << " " << testing::PrintToString(opts));
                hide_extract_check(f, random_bytes(static_cast<size_t>(size), 2), opts, {true});
                if (testing::Test::HasFatalFailure()) return;
            }
        }
    }
}

TEST(PaletteImageMagick, FewerColoursGiveDepthsThatCannotCarry)
{
    if (!have_imagemagick()) GTEST_SKIP() << "needs ImageMagick (Debian package imagemagick)";
    for (const char *format : {"BMP3:", "BMP2:"}) {
        // ImageMagick picks the depth from the colour count: 16 colours give a 4-bit file and 2
        // give a 1-bit one.
        for (const char *colours : {"16", "2"}) {
            SCOPED_TRACE(testing::Message() << format << " " << colours);
            const std::string dir = temp_dir();
            const std::string path = dir + "/in.bmp";
            ASSERT_TRUE(convert_to(std::string("rose: -colors ") + colours +
                                       " -type Palette -compress none",
                                   format, path));
            const bytes before = read_file(path);
            write_file(dir + "/s.bin", {1, 2, 3});
            const run_result r = run_nimbrook({path, dir + "/s.bin"});
            EXPECT_EQ(r.status, exit_bmp_depth) << r.err;
            EXPECT_NE(r.err.find("Error (BMP): Color depth not suited for steganography.\n"),
                      std::string::npos);
            EXPECT_TRUE(read_file(path) == before);
        }
    }
}

TEST(PaletteImageMagick, DefaultWindowsOutputMayBeRunLengthEncoded)
{
    // Without -compress none this ImageMagick writes 8-bit Windows bitmaps
    // run-length encoded, which cannot carry data (status 23).
    if (!have_imagemagick()) GTEST_SKIP() << "needs ImageMagick (Debian package imagemagick)";
    const std::string dir = temp_dir();
    const std::string path = dir + "/rose8.bmp";
    ASSERT_TRUE(convert_to("rose: -colors 256 -type Palette", "BMP3:", path));
    const bytes data = read_file(path);
    write_file(dir + "/s.bin", {1, 2, 3});
    // Offset 30 is the low byte of the header's compression field, where 0 means uncompressed. An
    // ImageMagick that writes such a file by default leaves nothing to refuse, so the picture must
    // then round-trip instead.
    if (data.at(30) == 0) {
        hide_extract_check(describe_palette_bmp(data), {1, 2, 3}, {}, {true});
        return;
    }
    const run_result r = run_nimbrook({path, dir + "/s.bin"});
    EXPECT_EQ(r.status, exit_bmp_compressed) << r.err;
    EXPECT_TRUE(read_file(path) == data);
}
