// Bitmaps through the built program: the recogniser's reports and statuses for
// a table of headers, the order of its checks, grey and colour tables, the bad
// geometries, round trips of true-colour and grey images at every prefix
// class, and files written by ImageMagick.
#include "support/bmp_builder.h"
#include "support/capacity.h"
#include "support/checks.h"
#include "support/cli.h"
#include "support/tools.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace nimbrook_test;

namespace
{

// The reports are compared whole with the program's error output, so these texts must match it to
// the last character, the newline included.
const std::string err20 = "Error (BMP): No picture ?!?\n";
const std::string err21 = "Error (BMP): Pixels divided into more than one plane.\n";
const std::string err22 = "Error (BMP): Color depth not suited for steganography.\n";
const std::string err23 = "Error (BMP): Bitmap is (RLE-)compressed - not supported.\n";
// Expected only where the run is talkative: the bitmap array cases want it under -i and -v, while
// a plain -x prints just the unknown-format error.
const std::string hint = "Hint: File is probably an OS/2 bitmap ARRAY. Convert to normal bitmap!\n";

// The names stop before ".x>", which format_line adds: "OS/2 1" is printed as "<OS/2 1.x>".
const char *const win3 = "Windows 3";
const char *const os2_1 = "OS/2 1";
const char *const os2_2 = "OS/2 2";
// The depth texts leave their bracket open because format_line closes it: "True Color (16.7 Mio"
// ends as "True Color (16.7 Mio colors).".
const char *const true_colour = "True Color (16.7 Mio";
const char *const svga = "SVGA or greyscale (256";

std::string format_line(const char *name, const std::string &depth)
{
    return std::string("Bitmap format <") + name + ".x> detected, " + depth + " colors).\n";
}

// Width and height keep their sign here: a top-down picture stored with height -2 is expected as
// "4 x -2", not as its row count.
std::string size_line(long w, long h)
{
    return "Bitmap size " + std::to_string(w) + " x " + std::to_string(h) + " pixels.\n";
}

// The detailed lines of a 40- or 64-byte header.
std::string details(long image_bytes, long x_dpi = 72, long y_dpi = 72)
{
    // The default of 72 dpi stands for the resolution that bmp_shape has when a test leaves it
    // alone; a test that sets x_ppm or y_ppm must pass its own figures.
    return "Actual size of bitmap data: " + std::to_string(image_bytes) + " Bytes.\n" +
           "Bitmap resolution: " + std::to_string(x_dpi) + " dpi horizontal and " +
           std::to_string(y_dpi) + " dpi vertical.\n";
}

// Format, size and detail lines of a built file, as info mode prints them.
std::string info_head(const bmp_shape &s, const bmp_file &f, const std::string &depth)
{
    // A header size other than 12 or 40 is taken as OS/2 2.x, so pass only the three sizes 12, 40
    // and 64.
    const char *name = s.header_size == 12 ? os2_1 : s.header_size == 40 ? win3 : os2_2;
    std::string out = format_line(name, depth) + size_line(s.width, s.height);
    // A 12-byte header has no fields for data size or resolution, so no detail lines are expected.
    // The size counts row padding: 7 by 3 pixels at 24 bits have 21 data bytes in a stride of 24,
    // which gives 72 bytes.
    if (s.header_size != 12) out += details(static_cast<long>(f.rows * f.stride));
    return out;
}

// Planes, compression, resolution and palette keep the defaults of bmp_shape; tests that need
// others set them on the returned copy.
bmp_shape shape(int32_t width, int32_t height, uint32_t bits = 24, uint32_t header_size = 40)
{
    bmp_shape s;
    s.width = width;
    s.height = height;
    s.bits = bits;
    s.header_size = header_size;
    return s;
}

// Works on its own copy of the shape. An entries count below 256 makes a short table, and 0 makes
// a file without one.
bmp_shape with_palette(bmp_shape s, bmp_palette p, int32_t entries = 256)
{
    s.palette = p;
    s.entries = entries;
    return s;
}

// n must not be larger than b.size(), as the end iterator would otherwise lie past the data.
bytes cut(const bytes &b, size_t n)
{
    return bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

// Takes the file by value, so one built file can serve many cases and calls can be nested to
// change two fields. Nothing else is adjusted: after a new width at offset 18 or height at offset
// 22, the image size at offset 34 still tells the old figure.
bytes patched32(bytes b, size_t offset, uint32_t v)
{
    patch_u32(b, offset, v);
    return b;
}

// One run of the program and all it must leave behind. The report includes the blank line that
// info and verbose runs put before an error, so such rows begin the error with a newline.
struct bmp_case {
    const char *name;
    bytes file;
    std::vector<std::string> args; // "@" is the media file
    std::string report;            // after the banner, without the capacity line
    // Counts bytes that carry data, without row padding. Zero would still ask for a capacity line;
    // only a negative value leaves it out.
    int64_t samples;               // carried samples: the info line follows; -1: none
    int32_t density;
    int status;
};

// Runs each case on a fresh copy of its file and checks three things: the complete error output,
// the status, and that the media file is unchanged. The last holds for the hiding rows too, since
// each of them is refused before it may write.
void check_cases(const std::vector<bmp_case> &cases)
{
    for (const bmp_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = put_temp("case.bmp", c.file);
        const run_result r = run_on_media(path, c.args);
        std::string expected = banner + c.report;
        // The capacity is computed from samples and density by the test helper, so a wrong density
        // or a sample count that includes padding shows up as a differing line.
        if (c.samples >= 0) expected += capacity_line(info_capacity(c.samples, c.density), path);
        EXPECT_EQ(r.err, expected);
        EXPECT_EQ(r.status, c.status);
        // Compared inside EXPECT_TRUE so that a failure prints the short message instead of two
        // whole files.
        EXPECT_TRUE(read_file(path) == c.file) << "file changed";
    }
}

} // namespace

TEST(BmpCli, KindOfFile)
{
    // A well-formed file is the base, so that each row differs from an accepted bitmap in one
    // respect only: its length, its second byte, or the header size at offset 14.
    const bmp_file f = bmp24(4, 4);
    bytes array = f.data;
    array[1] = 'A';
    bytes other = f.data;
    other[1] = 'X';
    // A cut at 20 bytes leaves the header size readable but only half of the width; no format line
    // is expected, so the report must wait until the header has been read. Sizes 108 and 124
    // belong to the later Windows headers, which are refused like the nonsense size 0.
    const std::vector<bmp_case> cases = {
        {"only the B", {'B'}, {"-x", "@"}, eof_message, -1, 0, exit_eof},
        {"BM and 8 bytes", cut(f.data, 10), {"-x", "@"}, eof_message, -1, 0, exit_eof},
        {"cut inside the info header",
         cut(f.data, 20),
         {"-i", "@"},
         "\n" + eof_message,
         -1,
         0,
         exit_eof},
        {"bitmap array, info",
         array,
         {"-i", "@"},
         hint + "\n" + unknown_message,
         -1,
         0,
         exit_unknown_format},
        {"bitmap array, verbose",
         array,
         {"-v", "-x", "@"},
         hint + "\n" + unknown_message,
         -1,
         0,
         exit_unknown_format},
        {"bitmap array, normal", array, {"-x", "@"}, unknown_message, -1, 0, exit_unknown_format},
        {"second byte neither M nor A",
         other,
         {"-i", "@"},
         "\n" + unknown_message,
         -1,
         0,
         exit_unknown_format},
        {"info header of 108 bytes",
         patched32(f.data, 14, 108),
         {"-i", "@"},
         "\n" + unknown_message,
         -1,
         0,
         exit_unknown_format},
        {"info header of 124 bytes",
         patched32(f.data, 14, 124),
         {"-i", "@"},
         "\n" + unknown_message,
         -1,
         0,
         exit_unknown_format},
        {"info header of 0 bytes",
         patched32(f.data, 14, 0),
         {"-x", "@"},
         unknown_message,
         -1,
         0,
         exit_unknown_format},
    };
    check_cases(cases);
}

TEST(BmpCli, ReportsOfTheThreeHeaders)
{
    // The info rows carry 63 samples under all three headers: 7 pixels of 3 bytes in 3 rows, with
    // the 3 pad bytes of each row left out.
    std::vector<bmp_case> cases;
    for (const uint32_t hs : {12u, 40u, 64u}) {
        const bmp_shape s = shape(7, 3, 24, hs);
        const bmp_file f = build_bmp(s);
        cases.push_back(
            {"24 bits, info", f.data, {"-i", "@"}, info_head(s, f, true_colour), 63, 2, 0});
        // At verbosity 1 only the format line; extraction then reads noise.
        const char *name = hs == 12 ? os2_1 : hs == 40 ? win3 : os2_2;
        // The same shape with an unsuited depth: outside info mode the format line is still
        // printed before the error, but no size or detail lines.
        bmp_shape bad = s;
        bad.bits = 16;
        cases.push_back({"16 bits, normal",
                         build_bmp(bad).data,
                         {"-x", "@"},
                         format_line(name, "High Color (65536") + err22,
                         -1,
                         0,
                         22});
    }
    // Pixels per metre as stored, and the dots per inch expected from them, which is the value
    // times 0.0254 rounded to nearest: 19 gives 0.48 and so 0, 20 gives 0.51 and so 1.
    struct res {
        uint32_t x, y;
        long x_dpi, y_dpi;
    };
    // The last pair tests the width of the arithmetic. 0xFFFFFFFF must be read without a sign, and
    // as 0.0254 is 127/5000, 33818641 is the first value whose product with 127 passes 32 bits
    // (4294967407); the answer must still be 858993.
    for (const res r : {res{2835, 3780, 72, 96}, res{0, 39370, 0, 1000}, res{19, 20, 0, 1},
                        res{0xFFFFFFFFu, 33818641, 109092169, 858993}}) {
        // 4 by 2 pixels at 24 bits need no padding, so 24 is both the size of the data and the
        // number of samples.
        bmp_shape s = shape(4, 2);
        s.x_ppm = r.x;
        s.y_ppm = r.y;
        const bmp_file f = build_bmp(s);
        cases.push_back(
            {"resolutions",
             f.data,
             {"-i", "@"},
             format_line(win3, true_colour) + size_line(4, 2) + details(24, r.x_dpi, r.y_dpi),
             24,
             2,
             0});
    }
    check_cases(cases);
}

TEST(BmpCli, RefusedHeadersInTheOrderOfTheChecks)
{
    // A header with one or two faults, and the one error that must be reported for it.
    struct refusal {
        const char *name;
        bmp_shape s;
        std::string depth; // depth text of the format line
        // False for compressed files, which are refused after the size line but before the
        // details, and for 12-byte headers, which have no details to show.
        bool details;      // the detailed lines come before the error
        // A reference is enough because the error texts are constants of the file and outlive the
        // table; don't bind a temporary here.
        const std::string &error;
        int status;
    };
    // The arguments follow the order width, height, bits, planes, compression; the last two are
    // easily swapped, as both are small numbers.
    auto make = [](int32_t w, int32_t h, uint32_t bits, uint32_t planes, uint32_t compression,
                   uint32_t hs = 40) {
        bmp_shape s = shape(w, h, bits, hs);
        s.planes = planes;
        s.compression = compression;
        return s;
    };
    // Rows with two faults pin the order of the checks: compression, then an empty picture, then
    // planes, then depth. A compressed file without width reports the compression, one with
    // neither width nor planes reports the missing picture, and 2 planes at 16 bits report the
    // planes. Bit fields (compression 3) count as compressed.
    const refusal refusals[] = {
        {"RLE8", make(4, 4, 8, 1, 1), svga, false, err23, exit_bmp_compressed},
        {"RLE4", make(4, 4, 4, 1, 2), "VGA (16", false, err23, exit_bmp_compressed},
        {"bit fields at 16 bits", make(4, 4, 16, 1, 3), "High Color (65536", false, err23,
         exit_bmp_compressed},
        {"bit fields at 32 bits", make(4, 4, 32, 1, 3), "unknown color depth (? = 2 ^ 32", false,
         err23, exit_bmp_compressed},
        {"compressed and no width", make(0, 4, 24, 1, 1), true_colour, false, err23,
         exit_bmp_compressed},
        {"width 0", make(0, 4, 24, 1, 0), true_colour, true, err20, exit_bmp_no_picture},
        {"height 0", make(4, 0, 24, 1, 0), true_colour, true, err20, exit_bmp_no_picture},
        {"height 0, OS/2 1.x", make(4, 0, 24, 1, 0, 12), true_colour, false, err20,
         exit_bmp_no_picture},
        {"no width and no planes", make(0, 4, 24, 0, 0), true_colour, true, err20,
         exit_bmp_no_picture},
        {"planes 0", make(4, 4, 24, 0, 0), true_colour, true, err21, exit_bmp_planes},
        {"planes 2", make(4, 4, 24, 2, 0), true_colour, true, err21, exit_bmp_planes},
        {"planes 2 at 16 bits", make(4, 4, 16, 2, 0), "High Color (65536", true, err21,
         exit_bmp_planes},
        {"planes 3, OS/2 1.x", make(4, 4, 24, 3, 0, 12), true_colour, false, err21,
         exit_bmp_planes},
        {"1 bit", make(4, 4, 1, 1, 0), "monochrome (2", true, err22, exit_bmp_depth},
        {"4 bits", make(4, 4, 4, 1, 0), "VGA (16", true, err22, exit_bmp_depth},
        {"16 bits", make(4, 4, 16, 1, 0), "High Color (65536", true, err22, exit_bmp_depth},
        {"32 bits", make(4, 4, 32, 1, 0), "unknown color depth (? = 2 ^ 32", true, err22,
         exit_bmp_depth},
        {"0 bits", make(4, 4, 0, 1, 0), "unknown color depth (? = 2 ^ 0", true, err22,
         exit_bmp_depth},
        {"4 bits, OS/2 2.x", make(4, 4, 4, 1, 0, 64), "VGA (16", true, err22, exit_bmp_depth},
        {"1 bit, OS/2 1.x", make(8, 4, 1, 1, 0, 12), "monochrome (2", false, err22, exit_bmp_depth},
    };
    std::vector<bmp_case> cases;
    for (const refusal &r : refusals) {
        const bmp_file f = build_bmp(r.s);
        const char *name = r.s.header_size == 12 ? os2_1 : r.s.header_size == 40 ? win3 : os2_2;
        const std::string head = format_line(name, r.depth);
        std::string verbose = head + size_line(r.s.width, r.s.height);
        // The data size is read back from offset 34 of the built file, since the program reports
        // the stored field. That offset holds it in 40- and 64-byte headers; in a 12-byte one it
        // is something else, which is why details must be false there.
        if (r.details) verbose += details(static_cast<long>(get_u32(f.data, 34)));
        // Each header runs twice: in info mode with the size line and a blank line before the
        // error, and in plain hiding mode, where the error follows the format line directly.
        cases.push_back({r.name, f.data, {"-i", "@"}, verbose + "\n" + r.error, -1, 0, r.status});
        cases.push_back({r.name, f.data, {"@"}, head + r.error, -1, 0, r.status});
    }
    check_cases(cases);
}

TEST(BmpCli, GreyAndColourTables)
{
    // Two bits per sample are expected only when the table is the full identity grey ramp; any
    // other table, or none, gives density 1.
    struct table_case {
        const char *name;
        bmp_shape s;
        int32_t density;
        void (*patch)(bmp_file &);
    };
    // patch is called for each row without a test for null, so rows that change nothing need a
    // function too.
    auto no_patch = [](bmp_file &) {};
    // With a 40-byte header the table begins at 54, and entry i takes the four bytes blue, green,
    // red, reserved from 54 + 4 * i. The broken ramps change one byte each: 60 is the red of entry
    // 1, and 1074 the blue of entry 255. One wrong byte at either end of the table must be enough
    // to lower the density.
    const table_case tables[] = {
        {"grey ramp", with_palette(shape(6, 5, 8), bmp_palette::grey), 2, no_patch},
        {"grey ramp, reserved bytes set", with_palette(shape(6, 5, 8), bmp_palette::grey), 2,
         [](bmp_file &f) {
             // The reserved bytes, 57 for entry 0, have no part in the colour, so filling them
             // must not cost the ramp its density of 2.
             for (size_t i = 0; i < 256; ++i)
                 f.data[54 + 4 * i + 3] = 0xFF;
         }},
        {"grey ramp broken at entry 1", with_palette(shape(6, 5, 8), bmp_palette::grey), 1,
         [](bmp_file &f) { f.data[54 + 4 + 2] = 7; }},
        {"grey ramp broken in the last blue byte", with_palette(shape(6, 5, 8), bmp_palette::grey),
         1, [](bmp_file &f) { f.data[54 + 4 * 255] = 0; }},
        {"grey ramp, OS/2 1.x", with_palette(shape(6, 5, 8, 12), bmp_palette::grey), 2, no_patch},
        {"grey ramp, OS/2 2.x", with_palette(shape(6, 5, 8, 64), bmp_palette::grey), 2, no_patch},
        {"grey ramp of 255 entries, pixels that would continue it",
         with_palette(shape(6, 5, 8), bmp_palette::grey, 255), 1,
         [](bmp_file &f) {
             // These bytes are what entry 255 of a ramp would hold. A check that ran on from the
             // 255 stored entries into the pixels would find a full ramp and wrongly expect
             // density 2.
             patch_bytes(f.data, f.pixel_offset, {255, 255, 255, 0});
         }},
        {"colour table", with_palette(shape(6, 5, 8), bmp_palette::colour), 1, no_patch},
        {"colour table of 16 entries", with_palette(shape(6, 5, 8), bmp_palette::colour, 16), 1,
         no_patch},
        {"no colour table", with_palette(shape(6, 5, 8), bmp_palette::colour, 0), 1, no_patch},
        {"grey, top-down", with_palette(shape(6, -5, 8), bmp_palette::grey), 2, no_patch},
    };
    std::vector<bmp_case> cases;
    for (const table_case &t : tables) {
        bmp_file f = build_bmp(t.s);
        t.patch(f);
        // Every shape has 6 by 5 pixels of one byte, so 30 samples; the 2 pad bytes per row don't
        // count. info_head may use the unpatched shape because the patches touch only the table or
        // the pixels.
        cases.push_back({t.name, f.data, {"-i", "@"}, info_head(t.s, f, svga), 30, t.density, 0});
    }
    check_cases(cases);
}

TEST(BmpCli, BadGeometry)
{
    const bmp_file f = bmp24(4, 4);
    const std::string head = format_line(win3, true_colour);
    // The data size stays at 48 (4 rows of 12 bytes) whatever width and height are patched in,
    // because the stored size field isn't changed with them.
    auto verbose = [&](long w, long h) { return head + size_line(w, h) + details(48); };

    const bmp_file tall = bmp24(100, 1000);
    // Leaves 3000 of the 300000 pixel bytes the header promises.
    const bytes ten_rows = cut(tall.data, tall.pixel_offset + 10 * tall.stride);
    // Three bytes per pixel make 0x100000002, which in 32 bits would wrap to 2 and let the tiny
    // file pass as long enough.
    const bytes wide = patched32(f.data, 18, 0x55555556);
    // A row has 65538 data bytes, 65540 with padding; times 65536 rows that is 2^32 + 262144, so
    // the total needs 64 bits though each factor is modest.
    const bytes huge = patched32(patched32(f.data, 18, 21846), 22, 65536);
    const bytes offset0 = patched32(f.data, 10, 0);
    // The two headers take 14 + 40 = 54 bytes, so 53 is the largest offset that still points into
    // them. Such offsets are an unknown format, while one past the end, such as 1000 in this file
    // of 102 bytes, is an unexpected end of file.
    const bytes offset53 = patched32(f.data, 10, 53);
    const bytes offset_past = patched32(f.data, 10, 1000);
    const bmp_file f3 = bmp24(3, 4); // 9 data bytes and 3 pad bytes per row
    // Cutting 3 bytes takes just the padding of the last row, which is accepted; cutting 4 takes
    // the last pixel byte as well and must be refused.
    const bytes pad_missing = cut(f3.data, f3.data.size() - 3);
    const bytes pixel_missing = cut(f3.data, f3.data.size() - 4);
    // Width -1 and height -100: their product is a positive 100, so the sign of the width has to
    // be checked by itself.
    const bytes no_width = patched32(patched32(f.data, 18, 0xFFFFFFFF), 22, 0xFFFFFF9C);
    // This height has no positive counterpart in 32 bits, so it can't be turned into a row count
    // by negation and must be reported as no picture.
    const bytes int_min = patched32(f.data, 22, 0x80000000);
    bmp_shape os2 = shape(4, 4, 24, 12);
    // One byte short of the end of the headers again, here 14 + 12 = 26.
    const bytes os2_offset25 = patched32(build_bmp(os2).data, 10, 25);

    // Info mode prints the lines of the header even when the geometry is then refused, so these
    // reports end in a blank line and the error.
    const std::vector<bmp_case> cases = {
        {"top-down, height -2",
         patched32(bmp24(4, 2).data, 22, static_cast<uint32_t>(-2)),
         {"-i", "@"},
         head + size_line(4, -2) + details(24),
         24,
         2,
         exit_ok},
        {"width 0x55555556, info",
         wide,
         {"-i", "@"},
         verbose(0x55555556, 4) + "\n" + eof_message,
         -1,
         0,
         exit_eof},
        {"width 0x55555556, hiding", wide, {"@"}, head + eof_message, -1, 0, exit_eof},
        {"21846 by 65536, info",
         huge,
         {"-i", "@"},
         verbose(21846, 65536) + "\n" + eof_message,
         -1,
         0,
         exit_eof},
        {"21846 by 65536, hiding", huge, {"@"}, head + eof_message, -1, 0, exit_eof},
        {"100 by 1000 with 10 rows, info",
         ten_rows,
         {"-i", "@"},
         head + size_line(100, 1000) + details(300000) + "\n" + eof_message,
         -1,
         0,
         exit_eof},
        {"100 by 1000 with 10 rows, hiding", ten_rows, {"@"}, head + eof_message, -1, 0, exit_eof},
        {"pixel offset 0, info",
         offset0,
         {"-i", "@"},
         verbose(4, 4) + "\n" + unknown_message,
         -1,
         0,
         exit_unknown_format},
        {"pixel offset 0, hiding",
         offset0,
         {"@"},
         head + unknown_message,
         -1,
         0,
         exit_unknown_format},
        {"pixel offset 53, extracting",
         offset53,
         {"-x", "@"},
         head + unknown_message,
         -1,
         0,
         exit_unknown_format},
        {"OS/2 1.x pixel offset 25",
         os2_offset25,
         {"@"},
         format_line(os2_1, true_colour) + unknown_message,
         -1,
         0,
         exit_unknown_format},
        {"pixel offset past the end, info",
         offset_past,
         {"-i", "@"},
         verbose(4, 4) + "\n" + eof_message,
         -1,
         0,
         exit_eof},
        {"pixel offset past the end, hiding",
         offset_past,
         {"@"},
         head + eof_message,
         -1,
         0,
         exit_eof},
        {"pixel offset past the end, extracting",
         offset_past,
         {"-x", "@"},
         head + eof_message,
         -1,
         0,
         exit_eof},
        {"only the last row's padding missing",
         pad_missing,
         {"-i", "@"},
         head + size_line(3, 4) + details(48),
         36,
         2,
         exit_ok},
        {"the last pixel byte missing",
         pixel_missing,
         {"-i", "@"},
         head + size_line(3, 4) + details(48) + "\n" + eof_message,
         -1,
         0,
         exit_eof},
        {"width -1 and height -100",
         no_width,
         {"-i", "@"},
         verbose(-1, -100) + "\n" + err20,
         -1,
         0,
         exit_bmp_no_picture},
        {"height INT_MIN",
         int_min,
         {"-i", "@"},
         verbose(4, INT32_MIN) + "\n" + err20,
         -1,
         0,
         exit_bmp_no_picture},
        {"height INT_MIN, hiding", int_min, {"@"}, head + err20, -1, 0, exit_bmp_no_picture},
    };
    check_cases(cases);
}

TEST(BmpCli, CutRowsEndExtractionWithStatusEleven)
{
    // Hidden in the whole picture, then the file loses its last 990 rows.
    const bmp_file tall = bmp24(100, 1000);
    const std::string m = put_temp("tall.bmp", tall.data);
    const std::string p = put_temp("payload.bin", random_bytes(1000, 3));
    ASSERT_EQ(run_nimbrook({"-q", m, p}).status, exit_ok);
    // The 10 rows left have 3000 samples, at two bits each no more than 750 bytes, so the payload
    // of 1000 can't be complete and extraction has to run into the end of the file.
    write_file(m, cut(read_file(m), tall.pixel_offset + 10 * tall.stride));
    const run_result r = run_nimbrook({"-q", "-x", m, temp_dir() + "/out.bin"});
    EXPECT_EQ(r.status, exit_eof);
    // With -q there is no banner or format line: the error is the whole output.
    EXPECT_EQ(r.err, eof_message);
}

TEST(BmpCli, RoundTripsOfTrueColourAndGrey)
{
    struct picture {
        const char *name;
        bmp_shape s;
    };
    // At 24 bits the widths 1, 2, 3 and 4 give 1, 2, 3 and 0 pad bytes, so each possible padding
    // occurs. Negative heights cover rows stored from the top, and the other headers a different
    // start of table and pixels.
    const picture pictures[] = {
        {"24 bits, 1 wide", shape(1, 100)},
        {"24 bits, 2 wide", shape(2, 60)},
        {"24 bits, 3 wide", shape(3, 40)},
        {"24 bits, 4 wide", shape(4, 30)},
        {"24 bits, 5 wide, top-down", shape(5, -25)},
        {"24 bits, 7 wide, OS/2 1.x", shape(7, 13, 24, 12)},
        {"24 bits, 6 wide, OS/2 2.x", shape(6, 16, 24, 64)},
        {"grey, 1 wide", with_palette(shape(1, 300, 8), bmp_palette::grey)},
        {"grey, 2 wide", with_palette(shape(2, 150, 8), bmp_palette::grey)},
        {"grey, 3 wide, top-down", with_palette(shape(3, -100, 8), bmp_palette::grey)},
        {"grey, 5 wide, OS/2 1.x", with_palette(shape(5, 60, 8, 12), bmp_palette::grey)},
        {"grey, 6 wide, OS/2 2.x", with_palette(shape(6, 50, 8, 64), bmp_palette::grey)},
    };
    for (const picture &pic : pictures) {
        const bmp_file f = build_bmp(pic.s);
        const int64_t samples = static_cast<int64_t>(f.row_bytes * f.rows);
        const int64_t largest = largest_payload(samples, 2);
        // Keeps the list of sizes below valid: 63 and 64 must both fit. The smallest picture, 7 by
        // 13 at 24 bits, has 273 samples, or 68 bytes at two bits each before any overhead.
        ASSERT_GE(largest, 64) << pic.name;
        const bytes mask = bmp_carrier_mask(f);
        // An empty payload, a single byte, two neighbouring sizes and an exactly full carrier,
        // each tried with pipes off and on.
        for (const int64_t n : {int64_t{0}, int64_t{1}, int64_t{63}, int64_t{64}, largest})
            for (const bool pipes : {false, true})
                check_round_trip(std::string(pic.name) + ".bmp", f.data, mask,
                                 random_bytes(static_cast<size_t>(n), 9), pipes);
        check_over_capacity(std::string(pic.name) + ".bmp", f.data, largest);
    }
}

TEST(BmpCli, RoundTripsAtEveryPrefixClass)
{
    // 4.5 million samples at two bits each hold every prefix class.
    for (const bmp_shape &s :
         {shape(1250, 1200), with_palette(shape(3750, -1200, 8), bmp_palette::grey)}) {
        // Both shapes have 1200 rows of 3750 data bytes and 2 pad bytes, so they give the same
        // number of samples and the same largest payload.
        const bmp_file f = build_bmp(s);
        const int64_t samples = static_cast<int64_t>(f.row_bytes * f.rows);
        const int64_t largest = largest_payload(samples, 2);
        const bytes mask = bmp_carrier_mask(f);
        // The sizes come in pairs one byte apart, so that a limit set wrong by one shows. Pipes
        // are used only for the largest payload, which spares these big files a second run at each
        // size.
        for (const int64_t n :
             {int64_t{41023}, int64_t{41024}, int64_t{1089599}, int64_t{1089600}, largest})
            check_round_trip("big.bmp", f.data, mask, random_bytes(static_cast<size_t>(n), 13),
                             n == largest);
        check_over_capacity("big.bmp", f.data, largest);
    }
}

TEST(BmpCli, FilesWrittenByImageMagick)
{
    if (!have_imagemagick()) GTEST_SKIP() << "needs ImageMagick (Debian package imagemagick)";
    struct im_case {
        const char *name;
        // Ends with the format prefix and no space, since the quoted path is appended directly to
        // it, as in BMP3:'/tmp/im.bmp'.
        const char *make; // convert arguments before the output file
        // Only a part of the report is looked for, because banner, size and resolution depend on
        // the picture.
        const char *format_text;
    };
    const im_case cases[] = {
        {"24-bit BMP3", "rose: BMP3:", "Windows 3.x> detected, True Color"},
        {"24-bit BMP2 (OS/2)", "logo: -resize 50% BMP2:", "OS/2 1.x> detected, True Color"},
        {"grey written as 24-bit",
         "rose: -colorspace Gray -depth 8 -type Grayscale BMP3:", "Windows 3.x> detected"},
        {"8-bit grey ramp", "-size 32x256 gradient: -rotate 90 -type Palette -compress None BMP3:",
         "Windows 3.x> detected, SVGA or greyscale"},
    };
    for (const im_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = temp_dir();
        const std::string m = dir + "/im.bmp";
        ASSERT_EQ(run_shell(std::string("convert ") + c.make + shell_quote(m)), 0);
        // A grey picture stored at 24 bits is no longer grey once its bytes
        // carry data, so only format, geometry and depth are compared.
        const std::string geometry = "identify -format '%m %w %h %z' " + shell_quote(m);
        const std::string before_txt = dir + "/before.txt";
        ASSERT_EQ(run_shell(geometry + " > " + shell_quote(before_txt)), 0);
        const bytes before = read_file(m);

        const run_result info = run_nimbrook({"-i", m});
        ASSERT_EQ(info.status, exit_ok) << info.err;
        EXPECT_NE(info.err.find(c.format_text), std::string::npos) << info.err;
        // 19 is the length of the searched phrase, so the number starts right after it, and stoll
        // stops at the first character that isn't a digit.
        const int64_t capacity =
            std::stoll(info.err.substr(info.err.find("You may hide up to ") + 19));
        ASSERT_GT(capacity, 1000);

        // The payload is exactly as large as info mode promised, which ties the reported capacity
        // to what hiding really accepts.
        const bytes payload = random_bytes(static_cast<size_t>(capacity), 5);
        const std::string p = put_temp("payload.bin", payload);
        const run_result hide = run_nimbrook({"-q", m, p});
        ASSERT_EQ(hide.status, exit_ok) << hide.err;
        // Hiding changes bytes in place, so the file must keep its length.
        EXPECT_EQ(read_file(m).size(), before.size());

        const std::string after_txt = dir + "/after.txt";
        EXPECT_EQ(run_shell(geometry + " > " + shell_quote(after_txt)), 0);
        EXPECT_TRUE(read_file(after_txt) == read_file(before_txt));

        const std::string out = dir + "/out.bin";
        const run_result extract = run_nimbrook({"-q", "-x", m, out});
        ASSERT_EQ(extract.status, exit_ok) << extract.err;
        EXPECT_TRUE(read_file(out) == payload);
    }
}

TEST(BmpCli, ColourMappedAndCompressedFilesFromImageMagick)
{
    if (!have_imagemagick()) GTEST_SKIP() << "needs ImageMagick (Debian package imagemagick)";
    const std::string dir = temp_dir();
    // Its grey palette holds only the levels the picture uses: not the identity ramp.
    const std::string mapped = dir + "/mapped.bmp";
    // Compression is switched off explicitly; otherwise the file would be refused for its
    // run-length encoding before its table mattered.
    ASSERT_EQ(run_shell("convert rose: -colorspace Gray -type Palette -compress None BMP3:" +
                        shell_quote(mapped)),
              0);
    const run_result info = run_nimbrook({"-i", mapped});
    EXPECT_EQ(info.status, exit_ok) << info.err;
    // 70 by 46 pixels of one byte are 3220 samples, at one bit each because the table isn't the
    // identity ramp.
    EXPECT_NE(info.err.find(capacity_line(info_capacity(70 * 46, 1), mapped)), std::string::npos)
        << info.err;
    // By default an 8-bit BMP3 is run-length encoded.
    const std::string rle = dir + "/rle.bmp";
    ASSERT_EQ(run_shell("convert rose: -colors 200 -type Palette BMP3:" + shell_quote(rle)), 0);
    const bytes before = read_file(rle);
    const run_result r = run_nimbrook({"-q", rle});
    EXPECT_EQ(r.status, exit_bmp_compressed);
    // The refusal comes in hiding mode, so the file has to be unchanged afterwards as well.
    EXPECT_EQ(r.err, err23);
    EXPECT_TRUE(read_file(rle) == before);
}

TEST(BmpCli, EveryCutOfASmallFileEndsBeforeAnyWrite)
{
    // A file cut before the end of its last row's data is refused with 11
    // before anything is written; extracting may first find an implausible
    // length in what is left (9). Missing padding after the last row is no fault.
    struct cut_case {
        bmp_shape s;
        std::vector<size_t> cuts; // empty: every length
    };
    // The two small 24-bit files have 87 and 59 cuts and are tried at each. The grey one would
    // need over a thousand, so its cuts are chosen: the end of the headers (54), inside and after
    // the first table entry, mid-table, one short of the table's end (1077), no pixels (1078), and
    // the first row without and with its padding (1081, 1082).
    const cut_case cases[] = {
        {shape(3, 3, 24, 40), {}},
        {shape(3, 3, 24, 12), {}},
        {with_palette(shape(3, 2, 8, 40), bmp_palette::grey),
         {54, 55, 57, 58, 565, 1077, 1078, 1081, 1082}},
    };
    for (const cut_case &c : cases) {
        const bmp_file f = build_bmp(c.s);
        // One past the last data byte: full strides for all rows but the last, which counts
        // without padding. For 3 by 3 pixels behind a 40-byte header that is 54 + 24 + 9 = 87,
        // while the built file has 90 bytes.
        const size_t data_end = f.pixel_offset + (f.rows - 1) * f.stride + f.row_bytes;
        std::vector<size_t> cuts = c.cuts;
        if (cuts.empty())
            for (size_t n = 0; n < data_end; ++n)
                cuts.push_back(n);
        for (const size_t n : cuts) {
            SCOPED_TRACE(n);
            const bytes part = cut(f.data, n);
            for (const char *mode_switch : {"-i", "-q", "-x"}) {
                // Written anew for each switch, so that no run sees what an earlier one may have
                // done to the file.
                const std::string path = put_temp("cut.bmp", part);
                const run_result r = run_on_media(path, {mode_switch, "@"});
                // The bytes left over can decode to a length that makes no sense, and this may be
                // noticed before the missing data.
                if (std::string(mode_switch) == "-x" && r.status == 9) continue;
                EXPECT_EQ(r.status, exit_eof) << mode_switch << "\n" << r.err;
                // Searched for instead of compared, as the info run prints its banner and possibly
                // header lines before the error.
                EXPECT_NE(r.err.find(eof_message), std::string::npos);
                EXPECT_TRUE(read_file(path) == part) << mode_switch;
            }
        }
        // The other side of the limit: one byte more than the longest refused cut, and hiding must
        // succeed.
        const std::string path = put_temp("whole-data.bmp", cut(f.data, data_end));
        EXPECT_EQ(run_on_media(path, {"-q", "@"}).status, exit_ok);
    }
}
