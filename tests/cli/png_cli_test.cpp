// PNG pictures through the built program: round trips in every carried kind
// with the other chunks kept, pictures of outside writers, the refusals, and
// how the new picture replaces the old one.
#include "support/capacity.h"
#include "support/cli.h"
#include "support/inprocess.h"
#include "support/palette_check.h"
#include "support/png_builder.h"

#include "base/harness.h"
#include "base/state.h"
#include "formats/png.h"
#include "front/seal.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

using namespace nimbrook_test;

namespace
{

// GTEST_SKIP returns from the function it stands in, so this has to be a macro in the test body:
// inside a helper function it would leave only the helper, and the test would go on without PNG
// support.
#define SKIP_WITHOUT_PNG()                                                                         \
    if (!nimbrook::png_available())                                                                \
    GTEST_SKIP() << "built without libpng (libpng-dev, "                                           \
                    "zlib1g-dev)"

// One row of the round trip table. colour and depth are the colour type and bit depth as they
// stand in IHDR; name only labels the trace of a failing case.
struct kind {
    const char *name;
    int colour;
    int depth;
};
// Depths start at 8: a picture of depth 4 is among the refusals further down. Colour-mapped
// pictures appear at depth 8 only, since PNG allows no 16-bit palette indexes.
const kind carried_kinds[] = {
    {"grey 8", 0, 8},
    {"grey 16", 0, 16},
    {"RGB 8", 2, 8},
    {"RGB 16", 2, 16},
    {"colour-mapped", 3, 8},
    {"grey and alpha 8", 4, 8},
    {"grey and alpha 16", 4, 16},
    {"RGBA 8", 6, 8},
    {"RGBA 16", 6, 16},
};

// Chunks a changed picture must keep as they were: before and after the pixel
// data, one of them unknown and safe to copy.
std::vector<bytes> chunks_before()
{
    // A tEXt chunk holds a keyword, one zero byte and the text, so the zero has to go in between
    // the two pieces.
    bytes text;
    put_text(text, "Comment");
    text.push_back(0);
    put_text(text, "kept as it was");
    // The order matters: PixelDataInSeveralChunks takes element 1 as its tEXt chunk. In the name
    // prVt the small first letter marks the chunk as ancillary and the small last letter as safe
    // to copy, which is why a changed picture may keep it although nobody knows its meaning.
    return {png_chunk("gAMA", {0, 0, 0xB1, 0x8F}), png_chunk("tEXt", text),
            png_chunk("pHYs", {0, 0, 0x0B, 0x13, 0, 0, 0x0B, 0x13, 1}),
            png_chunk("prVt", {1, 2, 3, 4, 5})};
}
std::vector<bytes> chunks_after()
{
    // Stands behind the pixel data, so that copying is tested on both sides of the IDAT run.
    // PixelDataInSeveralChunks uses element 0.
    return {png_chunk("tIME", {0x07, 0xE9, 12, 24, 18, 30, 0})};
}

// Works out the room of a plain run (no -p) from the test's own decoding of the file, not from
// what the program reports, so a wrong count in the program shows up as a refused or a damaged
// payload. The file has to decode, as the result is not checked here.
int64_t capacity_of(const bytes &file)
{
    const png_decoded d = decode_png(file);
    return largest_payload(static_cast<int64_t>(png_carrying_samples(d.picture).size()),
                           png_density(d.picture));
}

// The written picture against its cover: the same chunks in the same order
// but for the pixel data (and the colour table of a colour-mapped picture),
// alpha and every transparent pixel unchanged, colour samples changed only in
// their lowest density bits (with -m: by less than 2^density).
void check_written(const bytes &cover, const bytes &written, bool match)
{
    const png_decoded a = decode_png(cover), b = decode_png(written);
    // A fatal assertion returns from this function only, and requires it to return void. The
    // calling test goes on after it and meets its own checks.
    ASSERT_TRUE(b.ok) << "the written picture does not decode";
    EXPECT_TRUE(png_kept_chunks(a) == png_kept_chunks(b)) << "other chunks, or in another order";
    const png_picture &p = a.picture, &q = b.picture;
    ASSERT_EQ(p.rows.size(), q.rows.size());
    if (p.colour == 3) return; // checked against the parity rule elsewhere
    // Bytes per sample: 1 for depth 8 and 2 for depth 16. A smaller depth would give 0 and a loop
    // below that never advances, so only these two depths may come here.
    const size_t width = static_cast<size_t>(p.depth / 8);
    const size_t channels = static_cast<size_t>(png_channels(p.colour));
    const bool alpha = p.colour == 4 || p.colour == 6;
    const uint32_t density = static_cast<uint32_t>(png_density(p));
    // PNG stores 16-bit samples with the high byte first: the bytes 0x12 0x34 read as 0x1234. The
    // offset counts bytes, not samples.
    auto sample = [&](const bytes &r, size_t at) {
        return width == 2 ? uint32_t{r[at]} << 8 | r[at + 1] : uint32_t{r[at]};
    };
    size_t bad = 0;
    // Goes from pixel to pixel over all rows at once, which relies on rows holding nothing but
    // samples, with no filter bytes at the start of a line. For RGBA at 16 bits the step is 4 * 2
    // = 8 bytes.
    for (size_t at = 0; at < p.rows.size(); at += channels * width) {
        // Alpha is the last sample of a pixel. It is read from the cover, so a pixel that was
        // transparent before the run is held to the strict rule whatever the written picture says.
        const bool transparent = alpha && sample(p.rows, at + (channels - 1) * width) == 0;
        for (size_t c = 0; c < channels; ++c) {
            const uint32_t x = sample(p.rows, at + c * width), y = sample(q.rows, at + c * width);
            const bool is_alpha = alpha && c == channels - 1;
            // With density 2, a plain run may turn 0x57 into 0x54 (the XOR is 3, and 3 >> 2 is 0)
            // but not into 0x58 (the XOR is 0x0F, and 0x0F >> 2 is 3). With -m the step to 0x58 is
            // fine, as a carry may reach the higher bits while the distance, here 1, stays below
            // 4.
            const bool fine = is_alpha || transparent ? x == y
                              : match                 ? (x > y ? x - y : y - x) < (1u << density)
                                                      : (x ^ y) >> density == 0;
            // Counted instead of checked one by one, so that a broken picture gives one failure
            // and not thousands.
            bad += !fine;
        }
    }
    EXPECT_EQ(bad, 0u) << "samples changed beyond what the mode may change";
}

// Every carrying pixel of a colour-mapped picture shows an entry whose red
// byte's lowest bit is the bit it carries; the others keep their index.
void check_parity(const bytes &cover, const bytes &written, const bytes &payload)
{
    const png_decoded a = decode_png(cover), b = decode_png(written);
    // One element per pixel: the bit that pixel has to carry, or a negative value where it carries
    // nothing. In a colour-mapped picture a pixel is one byte of rows, so the size of rows is the
    // number of pixels.
    const std::vector<int8_t> bits =
        carried_pattern(payload, static_cast<int64_t>(a.picture.rows.size()));
    size_t bad = 0;
    for (size_t i = 0; i < bits.size(); ++i) {
        const uint8_t was = a.picture.rows[i], now = b.picture.rows[i];
        // The parity is looked up in the palette of the written picture, because that is the one
        // an extraction sees and the run may have altered PLTE. An index of 5 leads to byte 15,
        // the red byte of entry 5. at() throws if the index lies beyond the palette, instead of
        // reading past it.
        if (bits[i] < 0)
            bad += was != now;
        else
            bad += (b.picture.plte.at(3 * size_t{now}) & 1) != bits[i];
    }
    EXPECT_EQ(bad, 0u);
    // Entries may change, but none may be added or dropped.
    EXPECT_EQ(a.picture.plte.size(), b.picture.plte.size());
}

void expect_pngcheck(const std::string &path)
{
    if (!have_pngcheck()) return; // pngcheck (Debian package pngcheck) checks more when present
    EXPECT_EQ(run_shell("pngcheck -q " + shell_quote(path)), 0);
}

// Fills each picture to the last byte it can take, so an error of one in the capacity shows either
// as a refusal of the full payload or as the acceptance of one byte more. Both the plain mode and
// -m go through the same steps.
TEST(PngCli, RoundTripInEveryCarriedKindKeepsTheOtherChunks)
{
    SKIP_WITHOUT_PNG();
    uint32_t seed = 100;
    for (const kind &k : carried_kinds) {
        for (const bool match : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (match ? " -m" : ""));
            // The sides 23 and 17 are odd, so neither a line nor the picture is a round number of
            // pixels. The seed moves on with each picture, so no two rounds share one.
            const bytes cover = build_png(make_png_picture(k.colour, k.depth, 23, 17, ++seed),
                                          chunks_before(), chunks_after());
            const png_decoded d = decode_png(cover);
            const int64_t samples = static_cast<int64_t>(png_carrying_samples(d.picture).size());
            const int density = png_density(d.picture);
            const std::string media = put_temp("cover.png", cover);
            const run_result info = run_nimbrook({"-i", media});
            EXPECT_EQ(info.status, exit_ok) << info.err;
            // The report is compared as a whole line, worked out from the test's own sample count.
            // It also has to come before the hiding run, which writes to the same file.
            EXPECT_NE(info.err.find(capacity_line(info_capacity(samples, density), media)),
                      std::string::npos)
                << info.err;

            // This is the largest payload that must fit, taken from a different helper than the
            // figure in the report above.
            const int64_t largest = largest_payload(samples, density);
            const bytes payload = random_payload(static_cast<size_t>(largest), seed);
            const std::string secret = put_temp("secret", payload);
            std::vector<std::string> args = {"-q"};
            if (match) args.push_back("-m");
            args.push_back(media);
            args.push_back(secret);
            const run_result hid = run_nimbrook(args);
            ASSERT_EQ(hid.status, exit_ok) << hid.err;
            EXPECT_EQ(hid.err, "");
            const bytes written = read_file(media);
            // The file at media has been replaced by now, so the comparison needs the bytes kept
            // in cover.
            check_written(cover, written, match);
            // check_written stops after the chunks for colour type 3, so the pixels of a
            // colour-mapped picture are checked here.
            if (k.colour == 3) check_parity(cover, written, payload);
            expect_pngcheck(media);

            // Without a third argument the extracted bytes go to standard output, which is
            // compared as a string because the payload may hold zero bytes.
            const run_result out = run_nimbrook({"-x", "-q", media});
            EXPECT_EQ(out.status, exit_ok) << out.err;
            EXPECT_EQ(out.out, std::string(payload.begin(), payload.end()));

            // one byte more: refused, nothing changed
            const std::string again = put_temp("cover.png", cover);
            // The cover was put back first, since the picture at media carries the payload
            // already. Only the one extra byte separates this run from the one that went through.
            const std::string more = put_temp("more", random_payload(payload.size() + 1, seed));
            const run_result over = run_nimbrook({"-q", again, more});
            EXPECT_EQ(over.status, exit_capacity);
            EXPECT_EQ(read_file(again), cover);
        }
    }
}

// Pixel data cut into several IDAT chunks (as large pictures' writers do):
// the run is replaced as a whole, the chunks around it stay.
TEST(PngCli, PixelDataInSeveralChunks)
{
    SKIP_WITHOUT_PNG();
    const png_picture p = make_png_picture(2, 8, 31, 19, 90);
    const bytes stream = png_pixel_stream(p);
    // Rounded down, with the remainder going to the last part: a stream of 100 bytes is cut into
    // 33, 33 and 34. The cuts fall anywhere in the zlib stream, as PNG allows, so no part can be
    // decompressed by itself.
    const size_t third = stream.size() / 3;
    const auto part = [&](size_t from, size_t to) {
        // The range runs from from up to but not including to, so neighbouring parts share a bound
        // without repeating a byte.
        return png_chunk("IDAT", bytes(stream.begin() + static_cast<long>(from),
                                       stream.begin() + static_cast<long>(to)));
    };
    // Put together chunk by chunk, with tEXt right before the IDAT run and tIME right after it. If
    // the program replaced only the first IDAT, or swallowed a neighbour, the decoding or the
    // comparison of kept chunks would fail.
    const bytes cover =
        png_file({png_chunk("IHDR", png_ihdr_data(31, 19, 8, 2)), chunks_before()[1],
                  part(0, third), part(third, 2 * third), part(2 * third, stream.size()),
                  chunks_after()[0], png_chunk("IEND", {})});
    const std::string media = put_temp("split.png", cover);
    const bytes payload = random_payload(static_cast<size_t>(capacity_of(cover)), 91);
    ASSERT_EQ(run_nimbrook({"-q", media, put_temp("s", payload)}).status, exit_ok);
    // The number of IDAT chunks in the written picture is not compared, only the pixels they hold
    // and the chunks around them.
    check_written(cover, read_file(media), false);
    const run_result out = run_nimbrook({"-x", "-q", media});
    EXPECT_EQ(out.out, std::string(payload.begin(), payload.end()));
}

TEST(PngCli, VerboseReportsAndSizes)
{
    SKIP_WITHOUT_PNG();
    const bytes cover = build_png(make_png_picture(6, 8, 10, 7, 5));
    const std::string media = put_temp("pic.png", cover);
    const run_result info = run_nimbrook({"-i", "-v", media});
    // -v in front of -i makes an extraction; -i alone gives the info lines
    const run_result i = run_nimbrook({"-i", media});
    EXPECT_EQ(i.status, exit_ok);
    // Colour type and depth are printed in words: type 6 becomes RGBA. The line comes without -v.
    EXPECT_NE(i.err.find("PNG format detected, RGBA, 8 bits per sample.\n"), std::string::npos)
        << i.err;
    const std::string secret = put_temp("s", bytes{1, 2, 3});
    const run_result v = run_nimbrook({"-v", media, secret});
    ASSERT_EQ(v.status, exit_ok) << v.err;
    EXPECT_NE(v.err.find("Picture size 10 x 7 pixels.\n"), std::string::npos) << v.err;
    // The total is 10 * 7 = 70 pixels. The 10 transparent ones come from the pattern
    // make_png_picture lays into pictures with alpha, so a change there has to be followed here.
    EXPECT_NE(v.err.find("Transparent pixels (carrying nothing): 10 of 70.\n"), std::string::npos)
        << v.err;
    // The size before is that of the cover in memory and the size after is read from the disk once
    // the run has ended. The expected line thus holds for whatever size the compression gives.
    const std::string sizes = "File size " + std::to_string(cover.size()) + " Bytes before, " +
                              std::to_string(file_size(media)) + " Bytes after.\n";
    EXPECT_NE(v.err.find(sizes), std::string::npos) << v.err;
    (void)info;
}

// 16-bit samples at both ends of their range: a change by the smallest step
// (-m) never wraps a sample from 65535 to 0 or back.
TEST(PngCli, MatchingKeepsSixteenBitSamplesInRange)
{
    SKIP_WITHOUT_PNG();
    for (const int colour : {0, 2, 6}) {
        SCOPED_TRACE(colour);
        png_picture p = make_png_picture(colour, 16, 30, 20, 70);
        const size_t channels = static_cast<size_t>(png_channels(colour));
        // at walks over bytes in steps of one 16-bit sample while k counts the samples, so k /
        // channels is the pixel and k % channels the place within it.
        for (size_t at = 0, k = 0; at < p.rows.size(); at += 2, ++k) {
            const bool is_alpha = colour == 6 && k % channels == channels - 1;
            // Both bytes get the same value, which makes the sample 0 or 65535, in turn from pixel
            // to pixel. With RGBA, samples 0 to 2 become 0 and samples 4 to 6 become 65535, while
            // samples 3 and 7 keep their alpha, so that the picture still has the transparent
            // pixels it was made with.
            if (!is_alpha) p.rows[at] = p.rows[at + 1] = (k / channels) % 2 ? 0xFF : 0x00;
        }
        const bytes cover = build_png(p);
        const std::string media = put_temp("edge.png", cover);
        const bytes payload = random_payload(static_cast<size_t>(capacity_of(cover)), 71);
        const run_result hid = run_nimbrook({"-q", "-m", media, put_temp("s", payload)});
        ASSERT_EQ(hid.status, exit_ok) << hid.err;
        // A sample that wrapped from 65535 to 0 would differ by 65535, far beyond the 2^density
        // that check_written allows with -m.
        check_written(cover, read_file(media), true);
        const run_result out = run_nimbrook({"-x", "-q", media});
        EXPECT_EQ(out.out, std::string(payload.begin(), payload.end()));
    }
}

// -p over PNG pictures: the keyed path works on the same samples file.
TEST(PngCli, PassphraseRoundTrips)
{
    SKIP_WITHOUT_PNG();
    if (!nimbrook::seal_available()) GTEST_SKIP() << "built without libsodium (libsodium-dev)";
    run_options with_passphrase;
    // The passphrase comes through the environment, so that the run does not have to ask for it.
    // The extraction below needs the same options.
    with_passphrase.env = {"NIMBROOK_PASSPHRASE=png picture"};
    for (const kind &k : carried_kinds) {
        SCOPED_TRACE(k.name);
        // Much larger than the pictures of the plain round trip: 160 * 120 = 19200 pixels for 600
        // bytes, which are 4800 bits. The payload is not meant to fill the picture here.
        const bytes cover =
            build_png(make_png_picture(k.colour, k.depth, 160, 120, 80), chunks_before());
        const std::string media = put_temp("p.png", cover);
        const bytes payload = random_payload(600, 81);
        const run_result hid =
            run_nimbrook({"-q", "-p", media, put_temp("s", payload)}, with_passphrase);
        ASSERT_EQ(hid.status, exit_ok) << hid.err;
        // The wider rule of -m applies, since under -p samples may also move by a step that
        // carries into higher bits. For the colour-mapped kind this compares the chunks only; its
        // pixels under -p are the matter of check_switched.
        check_written(cover, read_file(media), true);
        expect_pngcheck(media);
        const run_result out = run_nimbrook({"-x", "-q", "-p", media}, with_passphrase);
        EXPECT_EQ(out.status, exit_ok) << out.err;
        EXPECT_EQ(out.out, std::string(payload.begin(), payload.end()));
    }
}

// A colour-mapped picture under -p, against its cover: PLTE keeps its length,
// every entry a pixel showed keeps its colour but for the red byte's lowest
// bit (no colour moves under -p), and a pixel that changed moved to an entry
// of the other parity. Returns the pixels changed.
size_t check_switched(const bytes &cover, const bytes &written)
{
    const png_decoded a = decode_png(cover), b = decode_png(written);
    // Non-fatal checks only, as a function that returns a value cannot use the ASSERT macros. The
    // early return below takes their part.
    EXPECT_TRUE(b.ok) << "the written picture does not decode";
    EXPECT_TRUE(png_kept_chunks(a) == png_kept_chunks(b)) << "other chunks, or in another order";
    const bytes &was = a.picture.plte, &now = b.picture.plte;
    EXPECT_EQ(was.size(), now.size());
    // The loops below index both pictures by the sizes of the cover, so unequal sizes have to end
    // here. The 0 returned then also fails the caller, which expects at least one changed pixel.
    if (!b.ok || was.size() != now.size() || a.picture.rows.size() != b.picture.rows.size())
        return 0;
    // One flag for every value an index byte can have, so no lookup can fall outside whatever the
    // size of the palette.
    std::vector<bool> shown(256);
    for (const uint8_t i : a.picture.rows)
        shown[i] = true;
    size_t moved = 0;
    // Entries that no pixel of the cover showed are free to change. For the others the XOR of the
    // red bytes may be 0 or 1: 0x50 to 0x51 passes, 0x50 to 0x52 gives 2 and counts as moved.
    // Green and blue have to stay equal.
    for (size_t e = 0; e < was.size() / 3; ++e)
        moved += shown[e] && ((was[3 * e] ^ now[3 * e]) > 1 || was[3 * e + 1] != now[3 * e + 1] ||
                              was[3 * e + 2] != now[3 * e + 2]);
    EXPECT_EQ(moved, 0u) << "colours of shown entries changed beyond the parity bit";
    size_t changed = 0, same_parity = 0;
    for (size_t i = 0; i < a.picture.rows.size(); ++i) {
        const uint8_t x = a.picture.rows[i], y = b.picture.rows[i];
        if (x == y) continue;
        ++changed;
        // Both parities are read from the written palette, not one from each, since the run may
        // have flipped the lowest red bit of an entry. What counts is that the old and the new
        // index differ in parity as an extraction sees them.
        same_parity += ((now.at(3 * size_t{x}) ^ now.at(3 * size_t{y})) & 1) == 0;
    }
    EXPECT_EQ(same_parity, 0u) << "pixels moved to an entry of the same parity";
    return changed;
}

// -p in colour-mapped pictures of several palette sizes, down to two entries
// on a picture where little fits: -i -p names the room, the room round-trips
// with every pixel switched to an entry of the other parity, one byte more is
// refused with the picture unchanged. A picture of one colour has nothing to
// switch to and is refused before anything is written.
TEST(PngCli, PassphraseInColourMappedPictures)
{
    SKIP_WITHOUT_PNG();
    if (!nimbrook::seal_available()) GTEST_SKIP() << "built without libsodium (libsodium-dev)";
    run_options with_passphrase;
    with_passphrase.env = {"NIMBROOK_PASSPHRASE=mapped picture"};
    const struct {
        uint32_t entries, width, height;
    } cases[] = {{2, 60, 45}, {3, 90, 60}, {16, 100, 70}, {40, 110, 80}, {256, 120, 90}};
    uint32_t seed = 300;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.entries) + " entries");
        // The picture is made first and then cut down to the wanted palette: PLTE gets 3 bytes for
        // each entry, and the indexes are taken modulo the number of entries, so that none points
        // beyond the table. With 3 entries an index of 20 becomes 2.
        png_picture p = make_png_picture(3, 8, c.width, c.height, ++seed);
        p.plte = random_bytes(3 * size_t{c.entries}, ++seed);
        for (uint8_t &v : p.rows)
            v = static_cast<uint8_t>(v % c.entries);
        const bytes cover = build_png(p, chunks_before(), chunks_after());
        // The room under -p follows from the number of pixels alone, 60 * 45 = 2700 in the first
        // case, and not from the number of entries.
        const int64_t room = keyed_capacity(int64_t{c.width} * c.height);
        // Each case has a folder of its own, so that the list of names at the end shows anything
        // the runs left behind.
        const std::string dir = temp_dir();
        const std::string media = put_file(dir, "m.png", cover);
        // The test hands this run no passphrase: the room can be told without one.
        const run_result info = run_nimbrook({"-ip", media});
        EXPECT_EQ(info.status, exit_ok) << info.err;
        EXPECT_NE(info.err.find(capacity_line(room, media)), std::string::npos) << info.err;

        const bytes payload = random_payload(static_cast<size_t>(room), ++seed);
        const run_result hid =
            run_nimbrook({"-q", "-p", media, put_file(dir, "in", payload)}, with_passphrase);
        ASSERT_EQ(hid.status, exit_ok) << hid.err;
        const size_t changed = check_switched(cover, read_file(media));
        EXPECT_GT(changed, 0u);
        // Even a full picture has to keep more than half of its pixels: in the first case fewer
        // than 1350 of the 2700 may change.
        EXPECT_LT(changed, size_t{c.width} * c.height / 2);
        expect_pngcheck(media);
        const run_result out = run_nimbrook({"-x", "-q", "-p", media}, with_passphrase);
        EXPECT_EQ(out.status, exit_ok) << out.err;
        EXPECT_TRUE(bytes(out.out.begin(), out.out.end()) == payload);

        // Written under the same name, the cover takes the place of the picture that carries the
        // payload by now, and the folder still holds two names only.
        const std::string again = put_file(dir, "m.png", cover);
        const bytes more = random_payload(static_cast<size_t>(room + 1), ++seed);
        const run_result over =
            run_nimbrook({"-p", again, put_file(dir, "in", more)}, with_passphrase);
        EXPECT_EQ(over.status, exit_capacity);
        EXPECT_NE(over.err.find("Error: Capacity of media file exhausted.\n"), std::string::npos)
            << over.err;
        EXPECT_EQ(read_file(again), cover);
        // The refused run must not leave a temporary picture beside the old one.
        EXPECT_EQ(names_in(dir), (std::set<std::string>{"in", "m.png"}));
    }

    // A palette of a single entry, with each pixel showing it: there is no entry of the other
    // parity to switch to. The three payload bytes are few, so the refusal comes from the palette
    // and not from the size.
    png_picture one = make_png_picture(3, 8, 60, 45, 390);
    one.plte = {10, 200, 30};
    std::fill(one.rows.begin(), one.rows.end(), 0);
    const bytes cover = build_png(one);
    const std::string dir = temp_dir();
    const std::string media = put_file(dir, "one.png", cover);
    const run_result r =
        run_nimbrook({"-p", media, put_file(dir, "in", bytes{1, 2, 3})}, with_passphrase);
    EXPECT_EQ(r.status, exit_capacity);
    EXPECT_NE(r.err.find("Palette has no colour to pair with entry 0"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(media), cover);
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"in", "one.png"}));
}

// Pictures written by Pillow and ImageMagick, each kind they write.
TEST(PngCli, PicturesOfOutsideWriters)
{
    SKIP_WITHOUT_PNG();
    if (!have_pillow()) GTEST_SKIP() << "needs Pillow (python3-pil)";
    if (!have_imagemagick()) GTEST_SKIP() << "needs ImageMagick (imagemagick)";
    const std::string dir = temp_dir();
    // The random pixels have a fixed seed, so each run gets the same ones. In the modes with alpha
    // every fifth pixel gets alpha 0 and the others have their lowest alpha bit set (0x40 becomes
    // 0x41), so that exactly the chosen pixels are transparent. Prefixes such as PNG48: force the
    // kind ImageMagick writes, which it would otherwise choose by the contents. The steps are
    // joined by &&, so a failure in one of them fails the whole command.
    const std::string make =
        "cd " + shell_quote(dir) +
        " && /usr/bin/python3 -c '\n"
        "from PIL import Image\n"
        "import random\n"
        "r = random.Random(7)\n"
        "w, h = 37, 29\n"
        "def px(n, hi=256): return [tuple(r.randrange(hi) for _ in range(n)) for _ in range(w * "
        "h)]\n"
        "for mode, n in ((\"L\", 1), (\"RGB\", 3), (\"RGBA\", 4), (\"LA\", 2)):\n"
        "    im = Image.new(mode, (w, h)); d = px(n)\n"
        "    if n in (2, 4): d = [p[:-1] + ((0,) if i % 5 == 0 else (p[-1] | 1,)) for i, p in "
        "enumerate(d)]\n"
        "    im.putdata([p[0] if n == 1 else p for p in d]); im.save(\"pil_\" + mode + \".png\")\n"
        "im = Image.new(\"I;16\", (w, h)); im.putdata([p[0] for p in px(1, 65536)]); "
        "im.save(\"pil_I16.png\")\n"
        "Image.open(\"pil_RGB.png\").quantize(50).save(\"pil_P.png\")\n"
        "'"
        " && convert pil_RGB.png PNG24:im_rgb8.png && convert pil_RGB.png -depth 16 "
        "PNG48:im_rgb16.png"
        " && convert pil_RGBA.png PNG32:im_rgba8.png && convert pil_RGBA.png -depth 16 "
        "PNG64:im_rgba16.png"
        " && convert pil_L.png -colorspace Gray -depth 8 im_grey8.png"
        " && convert pil_I16.png -colorspace Gray -depth 16 im_grey16.png"
        " && convert pil_RGB.png -colors 60 PNG8:im_pal.png";
    ASSERT_EQ(run_shell(make), 0);
    const char *files[] = {"pil_L.png",    "pil_RGB.png",   "pil_RGBA.png", "pil_LA.png",
                           "pil_I16.png",  "pil_P.png",     "im_rgb8.png",  "im_rgb16.png",
                           "im_rgba8.png", "im_rgba16.png", "im_grey8.png", "im_grey16.png",
                           "im_pal.png"};
    for (const char *name : files) {
        SCOPED_TRACE(name);
        const std::string media = dir + "/" + name;
        const bytes cover = read_file(media);
        ASSERT_FALSE(cover.empty());
        // Measured on the file as the outside writer left it, so the decoder of the tests has to
        // understand these files too.
        const bytes payload = random_payload(static_cast<size_t>(capacity_of(cover) / 2), 3);
        const std::string secret = put_temp("secret", payload);
        const run_result hid = run_nimbrook({"-q", media, secret});
        ASSERT_EQ(hid.status, exit_ok) << hid.err;
        const bytes written = read_file(media);
        check_written(cover, written, false);
        expect_pngcheck(media);
        const png_decoded d = decode_png(cover);
        if (d.picture.colour != 3) {
            // ImageMagick's pixels of both pictures differ only in the low bits
            const std::string depth = std::to_string(d.picture.depth);
            const std::string was = dir + "/was.rgba", now = dir + "/now.rgba";
            // Hiding replaced the file at media, so the cover goes back to disk under another name
            // for ImageMagick to read.
            write_file(dir + "/cover.png", cover);
            // Both pictures become raw RGBA at their own depth, so no scaling can hide or add a
            // difference. The byte order is fixed to high byte first, as the comparison below puts
            // 16-bit samples together that way.
            ASSERT_EQ(run_shell("convert " + shell_quote(dir + "/cover.png") + " -depth " + depth +
                                " -endian MSB rgba:" + shell_quote(was) + " && convert " +
                                shell_quote(media) + " -depth " + depth +
                                " -endian MSB rgba:" + shell_quote(now)),
                      0);
            const bytes x = read_file(was), y = read_file(now);
            ASSERT_EQ(x.size(), y.size());
            const int w = d.picture.depth / 8;
            // One more than the largest value the changed bits can have: four low bits at depth
            // 16, two at depth 8. An XOR below the limit means the higher bits agree: 0x1230 and
            // 0x123F give 0x0F and pass, 0x123F and 0x1240 give 0x7F and do not.
            const uint32_t limit = d.picture.depth == 16 ? 16u : 4u;
            size_t bad = 0;
            for (size_t i = 0; i + static_cast<size_t>(w) <= x.size();
                 i += static_cast<size_t>(w)) {
                const uint32_t a = w == 2 ? uint32_t{x[i]} << 8 | x[i + 1] : x[i];
                const uint32_t b = w == 2 ? uint32_t{y[i]} << 8 | y[i + 1] : y[i];
                bad += (a ^ b) >= limit;
            }
            EXPECT_EQ(bad, 0u);
        } else {
            // ImageMagick would show colours, and the rule for colour-mapped pictures is about the
            // parity of entries, so these are compared by index.
            check_parity(cover, written, payload);
        }
        const run_result out = run_nimbrook({"-x", "-q", media});
        EXPECT_EQ(out.status, exit_ok) << out.err;
        EXPECT_EQ(out.out, std::string(payload.begin(), payload.end()));
    }
}

// ---- Refusals ---------------------------------------------------------------------

struct refusal {
    const char *name;
    bytes file;
    // Expected of hiding and of -i alike, and of extraction where extract_too is set.
    int status;
    const char *message; // the start of the last line of standard error
    bool extract_too;    // extraction refuses it as well (hiding and -i always do)
};

// Makes the damaged and unsupported files. Some are a good file with bytes altered in place,
// others are put together from chunks with one of them wrong, missing or out of order. Each
// expected message tells which check has to stop the file, so a check that moves in front of
// another one can change the results here.
std::vector<refusal> refusals()
{
    const png_picture p = make_png_picture(2, 8, 9, 6, 42);
    const bytes ihdr = png_chunk("IHDR", png_ihdr_data(9, 6, 8, 2));
    const bytes idat_data = png_pixel_stream(p);
    const bytes idat = png_chunk("IDAT", idat_data);
    const bytes iend = png_chunk("IEND", {});
    const bytes text = png_chunk("tEXt", {'a', 0, 'b'});
    // The offsets below rest on this layout: 8 bytes of signature, then IHDR with 4 + 4 + 13 + 4 =
    // 25 bytes, so IDAT starts at 33 with its length, has its type at 37 and its data from 41.
    const bytes good = png_file({ihdr, idat, iend});

    bytes bad_signature = good;
    // The first four bytes stay, so the file still looks like PNG and is refused as a damaged one,
    // not as an unknown format.
    bad_signature.erase(bad_signature.begin() + 4); // "\r\n" became "\n"
    bytes bad_crc = good;
    // Byte 19 is the lowest byte of the width, and 9 becomes 8: a valid width, so nothing but the
    // CRC can tell.
    bad_crc[8 + 8 + 3] ^= 1; // a byte of IHDR's width
    bytes bad_idat_crc = good;
    // Byte 46, the sixth byte of the compressed data. The expected message names the CRC, so the
    // CRC has to be checked before a zlib error is reported.
    bad_idat_crc[8 + 25 + 8 + 5] ^= 0x40;
    bytes garbage(idat_data.size(), 0x5A);
    // These two bytes form a valid zlib header, so the damage is met in the compressed data behind
    // it. Wrapped by png_chunk the data has a matching CRC, and the same goes for the other
    // damaged streams below.
    garbage[0] = 0x78, garbage[1] = 0x9C;
    bytes half(idat_data.begin(), idat_data.begin() + static_cast<long>(idat_data.size() / 2));
    bytes bad_adler = idat_data;
    // The last byte belongs to the Adler-32 checksum that ends a zlib stream: all pixels come out
    // whole and only the final comparison fails.
    bad_adler.back() ^= 1;
    // The two parts together are the good stream. Only the text chunk placed between them in the
    // table makes the file wrong.
    bytes first(idat_data.begin(), idat_data.begin() + 10),
        rest(idat_data.begin() + 10, idat_data.end());
    bytes long_idat = good;
    // Only the top byte of the length is set. With 0x7F the value is still one PNG permits, so the
    // file counts as cut short; with 0x80 in the next case the value itself is refused, with a
    // different status.
    long_idat[8 + 25] = 0x7F; // IDAT's length: past the end of the file
    bytes huge_idat = good;
    huge_idat[8 + 25] = 0x80; // IDAT's length: beyond 2^31 - 1
    // Ends 20 bytes into the IDAT chunk: after its length, its type and 12 bytes of data.
    bytes cut_idat(good.begin(), good.begin() + 8 + 25 + 20);
    // An IEND chunk is 12 bytes long: length, type and CRC, with no data.
    bytes no_iend(good.begin(), good.end() - 12);
    // 257 entries of 3 bytes, one more than PNG allows. The length is still a multiple of three,
    // so only the number of entries is wrong.
    bytes big_plte(771, 7);

    const png_picture pal = make_png_picture(3, 8, 9, 6, 43);
    bytes beyond_palette = pal.rows;
    // Valid indexes run from 0 to 39, so 40 is the first one beyond.
    beyond_palette[17] = 40; // the palette has 40 entries
    png_picture beyond = pal;
    beyond.rows = beyond_palette;

    bytes ihdr_d = png_ihdr_data(9, 6, 8, 2);
    // The stream of a single pixel, placed in the table behind an IHDR of 100000 * 100000 grey
    // pixels. That asks for about ten thousand million bytes, while deflate expands to little more
    // than a thousand times its input, so the file can be refused by its sizes before anything is
    // expanded.
    const bytes small_stream = png_pixel_stream(make_png_picture(0, 8, 1, 1, 1));
    return {
        {"bad signature after a PNG-like start", bad_signature, exit_png_signature,
         "Error (PNG): Signature damaged", true},
        {"CRC mismatch in IHDR", bad_crc, exit_png_damaged,
         "Error (PNG): CRC mismatch in chunk <IHDR>", true},
        {"CRC mismatch in IDAT", bad_idat_crc, exit_png_damaged,
         "Error (PNG): CRC mismatch in chunk <IDAT>", true},
        {"IHDR missing", png_file({text, ihdr, idat, iend}), exit_png_damaged,
         "Error (PNG): IHDR missing or not the first chunk", true},
        {"IHDR repeated", png_file({ihdr, ihdr, idat, iend}), exit_png_damaged,
         "Error (PNG): IHDR repeated", true},
        {"IHDR with colour type 5",
         png_file({png_chunk("IHDR", png_ihdr_data(9, 6, 8, 5)), idat, iend}), exit_png_damaged,
         "Error (PNG): IHDR values invalid", true},
        {"IDAT not contiguous",
         png_file({ihdr, png_chunk("IDAT", first), text, png_chunk("IDAT", rest), iend}),
         exit_png_damaged, "Error (PNG): IDAT chunks not contiguous", true},
        {"no IDAT", png_file({ihdr, iend}), exit_png_damaged, "Error (PNG): No pixel data", true},
        {"zlib stream damaged", png_file({ihdr, png_chunk("IDAT", garbage), iend}), exit_png_pixels,
         "Error (PNG): Pixel data damaged", true},
        {"zlib checksum wrong", png_file({ihdr, png_chunk("IDAT", bad_adler), iend}),
         exit_png_pixels, "Error (PNG): Pixel data damaged", true},
        {"zlib stream cut short", png_file({ihdr, png_chunk("IDAT", half), iend}), exit_png_pixels,
         "Error (PNG): Pixel data damaged", true},
        {"chunk length past the file", long_idat, exit_eof,
         "Error (PNG): Chunk <IDAT> reaches past the end of the file", true},
        {"chunk length out of range", huge_idat, exit_png_damaged,
         "Error (PNG): Chunk <IDAT> has a length out of range", true},
        {"cut inside the signature", bytes(good.begin(), good.begin() + 5), exit_eof,
         "Error: Unexpected end of file", true},
        {"cut inside IDAT", cut_idat, exit_eof, "Error (PNG): Chunk <IDAT> reaches past", true},
        {"IEND missing", no_iend, exit_eof, "Error: Unexpected end of file", true},
        {"pixel data beyond the size limit",
         png_file({png_chunk("IHDR", png_ihdr_data(0x7FFFFFFF, 0x7FFFFFFF, 8, 2)), idat, iend}),
         exit_png_unsupported, "Error (PNG): Picture too large", true},
        {"decompression ratio beyond any real one",
         png_file({png_chunk("IHDR", png_ihdr_data(100000, 100000, 8, 0)),
                   png_chunk("IDAT", small_stream), iend}),
         exit_png_pixels, "Error (PNG): Pixel data would expand", true},
        {"PLTE missing for colour type 3",
         png_file({png_chunk("IHDR", png_ihdr_data(9, 6, 8, 3)), idat, iend}), exit_png_damaged,
         "Error (PNG): PLTE missing", true},
        {"PLTE too long",
         png_file({png_chunk("IHDR", png_ihdr_data(9, 6, 8, 3)), png_chunk("PLTE", big_plte), idat,
                   iend}),
         exit_png_damaged, "Error (PNG): PLTE too long", true},
        {"index beyond the palette", build_png(beyond), exit_png_damaged,
         "Error (PNG): Pixel refers to an entry beyond the palette", true},
        {"bit depth 4", png_file({png_chunk("IHDR", png_ihdr_data(9, 6, 4, 0)), idat, iend}),
         exit_png_unsupported, "Error (PNG): Bit depth not suited", true},
        {"interlaced", png_file({png_chunk("IHDR", png_ihdr_data(9, 6, 8, 2, 1)), idat, iend}),
         exit_png_unsupported, "Error (PNG): Interlaced pictures are not carried", true},
        {"animated", png_file({ihdr, png_chunk("acTL", {0, 0, 0, 1, 0, 0, 0, 0}), idat, iend}),
         exit_png_unsupported, "Error (PNG): Animated pictures are not carried", true},
        {"tRNS colour key", png_file({ihdr, png_chunk("tRNS", {0, 1, 0, 2, 0, 3}), idat, iend}),
         exit_png_unsupported, "Error (PNG): Transparency by tRNS", true},
        {"tRNS in a palette", build_png(pal, {png_chunk("tRNS", {255, 0, 255})}),
         exit_png_unsupported, "Error (PNG): Transparency by tRNS", true},
        {"unknown critical chunk", png_file({ihdr, png_chunk("PRVT", {1}), idat, iend}),
         exit_png_unsupported, "Error (PNG): Unknown critical chunk <PRVT>", true},
        {"unknown chunk unsafe to copy", png_file({ihdr, png_chunk("prVT", {1}), idat, iend}),
         exit_png_unsupported, "Error (PNG): Chunk <prVT> is unsafe to copy", false},
    };
}

// Runs each file through hiding, -i and, where it applies, extraction. The payload is three bytes,
// so a refusal does not come from a payload that is too large for an otherwise good picture.
TEST(PngCli, RefusedFilesStayUnchanged)
{
    SKIP_WITHOUT_PNG();
    const std::string secret = put_temp("secret", bytes{1, 2, 3});
    for (const refusal &c : refusals()) {
        SCOPED_TRACE(c.name);
        const std::string media = put_temp("bad.png", c.file);
        const run_result hid = run_nimbrook({"-q", media, secret});
        EXPECT_EQ(hid.status, c.status) << hid.err;
        // rfind with position 0 matches at the start only, so this asks whether standard error
        // begins with the message. Nothing may be printed before it.
        EXPECT_EQ(hid.err.rfind(c.message, 0), 0u) << hid.err;
        EXPECT_FALSE(has_sanitizer_report(hid.err));
        EXPECT_EQ(read_file(media), c.file);
        const run_result info = run_nimbrook({"-i", media});
        EXPECT_EQ(info.status, c.status) << info.err;
        // An extraction writes no picture, so a chunk that must not be copied into a changed one
        // does not stand in its way.
        if (!c.extract_too) continue;
        const run_result x = run_nimbrook({"-x", "-q", media, media + ".out"});
        EXPECT_EQ(x.status, c.status) << x.err;
        EXPECT_EQ(x.err.rfind(c.message, 0), 0u) << x.err;
        EXPECT_EQ(read_file(media), c.file);
    }
}

TEST(PngCli, OpaquePaletteTransparencyIsCarried)
{
    SKIP_WITHOUT_PNG();
    const png_picture pal = make_png_picture(3, 8, 30, 20, 8);
    // The counterpart of the refused tRNS in a palette: there one of three values is 0, here all
    // are 255, which means opaque. PNG takes entries without a value as opaque too, so no pixel of
    // this picture is transparent.
    const bytes cover = build_png(pal, {png_chunk("tRNS", {255, 255, 255})});
    const std::string media = put_temp("pal.png", cover);
    const bytes payload = random_payload(40, 9);
    const run_result hid = run_nimbrook({"-q", media, put_temp("s", payload)});
    ASSERT_EQ(hid.status, exit_ok) << hid.err;
    check_parity(cover, read_file(media), payload);
    const run_result out = run_nimbrook({"-x", "-q", media});
    EXPECT_EQ(out.out, std::string(payload.begin(), payload.end()));
}

// ---- The replacement ----------------------------------------------------------------

TEST(PngCli, NewPictureKeepsModeAndTimesAndFollowsALink)
{
    SKIP_WITHOUT_PNG();
    const std::string dir = temp_dir();
    const bytes cover = build_png(make_png_picture(2, 8, 40, 30, 11));
    const std::string media = put_file(dir, "pic.png", cover);
    // Set explicitly, so that the result does not depend on the umask: a new file created with
    // default permissions would usually get another mode.
    ASSERT_EQ(chmod(media.c_str(), 0640), 0);
    // The first element is the access time and the second the modification time. They differ, and
    // both have nanoseconds, so swapped or rounded times would show.
    const struct timespec times[2] = {{1000000000, 5}, {1200000000, 7}};
    ASSERT_EQ(utimensat(AT_FDCWD, media.c_str(), times, 0), 0);
    struct stat before;
    ASSERT_EQ(stat(media.c_str(), &before), 0);
    // The target is relative and resolved from the folder of the link. A run that replaced the
    // name it was given would turn the link itself into a file.
    ASSERT_EQ(symlink("pic.png", (dir + "/link.png").c_str()), 0);
    // Kept outside dir, so that the list of names there holds the picture and the link only.
    const std::string secret = put_temp("secret", random_payload(200, 1));

    const run_result hid = run_nimbrook({"-q", dir + "/link.png", secret});
    ASSERT_EQ(hid.status, exit_ok) << hid.err;
    struct stat after, link;
    // Taken before the picture is read below, as reading may move its access time.
    ASSERT_EQ(stat(media.c_str(), &after), 0);
    // lstat looks at the link itself, while stat would follow it to the picture.
    ASSERT_EQ(lstat((dir + "/link.png").c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_NE(after.st_ino, before.st_ino) << "the picture was not replaced by a new file";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"link.png", "pic.png"}));
    EXPECT_NE(read_file(media), cover);
}

// A failure after the new picture is written whole and before it takes the old
// one's place: the old picture stays byte for byte, and nothing is left beside
// it, also where the folder takes no nameless file and the new picture is
// written under a temporary name.
TEST(PngCli, FailureBeforeTheReplacementLeavesTheOldPicture)
{
    SKIP_WITHOUT_PNG();
    for (const int32_t refused : {0, 1}) {
        SCOPED_TRACE(refused ? "named temporary file" : "nameless file");
        const std::string dir = temp_dir();
        const bytes cover = build_png(make_png_picture(6, 16, 40, 30, 12), chunks_before());
        const std::string media = put_file(dir, "pic.png", cover);
        const std::string secret = put_temp("secret", random_payload(300, 2));
        // The hooks are variables of this process, so the program has to run inside it: a
        // separately started one would not see them.
        nimbrook::nameless_refused = refused;
        nimbrook::png_fail_before_replace = 1;
        const inprocess_result r = run_in_process({"-q", media, secret}, true);
        // Cleared at once, so that the second run differs from the first in this one point.
        // nameless_refused stays as it is for that run and is reset after it; a value left behind
        // would reach later tests in the same process.
        nimbrook::png_fail_before_replace = 0;
        EXPECT_EQ(r.status, exit_write_failed) << r.err;
        EXPECT_EQ(read_file(media), cover);
        EXPECT_EQ(names_in(dir), (std::set<std::string>{"pic.png"}));
        // the same run without the failure goes through
        const inprocess_result ok = run_in_process({"-q", media, secret}, true);
        nimbrook::nameless_refused = 0;
        EXPECT_EQ(ok.status, exit_ok) << ok.err;
        // Shows that the failing run stopped because of the hook, and not because the picture or
        // the payload was unfit.
        EXPECT_NE(read_file(media), cover);
        EXPECT_EQ(names_in(dir), (std::set<std::string>{"pic.png"}));
    }
}

// Where the folder takes no nameless file, the new picture is written under a
// temporary name beside the old one; a signal that ends the run while it is
// written removes it, and the old picture stays. The run is a child of this
// process (the hook that refuses nameless files is the harness's).
TEST(PngCli, SignalWhileWritingUnderATemporaryNameLeavesNothing)
{
    SKIP_WITHOUT_PNG();
    const std::string dir = temp_dir();
    // 1500 * 1000 * 3 bytes are 4.5 million bytes of samples, so that writing lasts long enough
    // for the loop below to see the temporary name.
    const bytes cover = build_png(make_png_picture(2, 8, 1500, 1000, 15));
    const std::string media = put_file(dir, "pic.png", cover);
    const std::string secret = put_temp("secret", random_payload(1000, 4));
    const pid_t pid = fork();
    if (pid == 0) {
        // Ends a child that hangs; the parent would otherwise wait for it without end if SIGTERM
        // had no effect.
        alarm(60);
        nimbrook::nameless_refused = 1;
        run_in_process({"-q", media, secret});
        // Leaves without the exit handlers, which belong to the test program of the parent. The 0
        // says only that the run returned, not how it went, so the parent looks at the picture as
        // well.
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    bool seen = false;
    // Up to 60000 waits of 200 microseconds, at least 12 seconds in all. A second name in the
    // folder is the sign that the temporary picture exists.
    for (int tries = 0; tries < 60000 && !seen; ++tries) {
        seen = names_in(dir).size() > 1;
        if (!seen) usleep(200);
    }
    // Not fatal, so that the child is ended and waited for even when no temporary name was seen.
    EXPECT_TRUE(seen) << "no temporary picture appeared";
    kill(pid, SIGTERM);
    int w = 0;
    // A signal to this process may interrupt the wait, which is then taken up again.
    while (waitpid(pid, &w, 0) < 0 && errno == EINTR) {
    }
    // The signal may come once the name moved (signals are held then) or after
    // the run ended: then the run succeeds and the new picture is whole.
    const bool ended_by_signal = WIFSIGNALED(w) && WTERMSIG(w) == SIGTERM;
    const bool finished = WIFEXITED(w) && WEXITSTATUS(w) == 0;
    EXPECT_TRUE(ended_by_signal || finished) << "wait status " << w;
    // Holds for both endings: either the signal removed the temporary name or the rename used it
    // up.
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"pic.png"}));
    const bytes after = read_file(media);
    if (finished) {
        EXPECT_NE(after, cover) << "a successful run left the old picture";
    }
    // A changed picture has to be a complete one, however the child ended; a half-written file
    // under the old name would fail to decode.
    if (after != cover) {
        EXPECT_TRUE(decode_png(after).ok) << "neither picture whole";
    }
}

// Without /proc a nameless file cannot be given a name: the new picture is
// written under a temporary name beside the old one instead, and renamed over
// it, with and without -p.
TEST(PngCli, WithoutProcThePictureIsReplacedThroughATemporaryName)
{
    SKIP_WITHOUT_PNG();
    // Covering /proc takes a mount namespace of its own, and making one needs root here.
    if (!have_unshare()) GTEST_SKIP() << "needs root and unshare (Debian package util-linux)";
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "a sanitized program reads its options and its threads from /proc";
#endif
    for (const bool sealed : {false, true}) {
        if (sealed && !nimbrook::seal_available()) continue;
        SCOPED_TRACE(sealed ? "-p" : "plain");
        const std::string dir = temp_dir();
        const bytes cover = build_png(make_png_picture(3, 8, 80, 60, 16));
        const std::string media = put_file(dir, "pic.png", cover);
        const bytes payload = random_payload(300, 5);
        const std::string secret = put_temp("secret", payload);
        const std::string run = shell_quote(binary()) + (sealed ? " -pq " : " -q ");
        // The empty file system covers /proc inside the new mount namespace only, so the rest of
        // the machine keeps its own. The inner command is quoted as a whole once more for sh -c,
        // on top of the quotes around each path, and exec makes the exit status that of the
        // program.
        EXPECT_EQ(run_shell("NIMBROOK_PASSPHRASE=x unshare -m sh -c " +
                            shell_quote("mount -t tmpfs none /proc && exec " + run +
                                        shell_quote(media) + " " + shell_quote(secret))),
                  0);
        EXPECT_NE(read_file(media), cover);
        EXPECT_EQ(names_in(dir), (std::set<std::string>{"pic.png"}));
        run_options env;
        env.env = {"NIMBROOK_PASSPHRASE=x"};
        // Runs outside the namespace, with /proc in place: only the replacement is tested without
        // it.
        const run_result x = run_nimbrook({sealed ? "-xpq" : "-xq", media}, env);
        EXPECT_EQ(x.status, exit_ok) << x.err;
        EXPECT_EQ(x.out, std::string(payload.begin(), payload.end()));
    }
}

// The replacement as the system sees it: the new picture is synced, every
// signal is held, it takes the old one's name, and the folder is synced after.
TEST(PngCli, ReplacementSyncsHoldsSignalsRenamesAndSyncsTheFolder)
{
    SKIP_WITHOUT_PNG();
    if (!have_strace()) GTEST_SKIP() << "needs strace (Debian package strace)";
    const std::string dir = temp_dir();
    const std::string media =
        put_file(dir, "pic.png", build_png(make_png_picture(2, 8, 40, 30, 14)));
    const std::string trace = temp_dir() + "/trace";
    // Leak checking does not work under ptrace, which strace uses, so it is switched off in
    // addition to options already set: a=1 becomes a=1:detect_leaks=0. TMPDIR points to another
    // folder, so that a temporary file of the program is not taken for the new picture in dir.
    ASSERT_EQ(run_shell("ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 TMPDIR=" +
                        shell_quote(temp_dir()) + " strace -o " + shell_quote(trace) +
                        " -e trace=fsync,linkat,rename,renameat,renameat2,openat,rt_sigprocmask " +
                        shell_quote(binary()) + " -q " + shell_quote(media) + " " +
                        shell_quote(put_temp("secret", random_payload(100, 3)))),
              0);
    const bytes text = read_file(trace);
    std::istringstream lines(std::string(text.begin(), text.end()));
    std::string file_fd, dir_fd;
    int step = 0; // 1 picture synced, 2 signals held, 3 renamed, 4 folder synced
    for (std::string line; std::getline(lines, line);) {
        // strace ends a line with the result, so the last "= " is the right one: openat(...) = 5
        // gives "5". Flags or names earlier in the line do not disturb this.
        const size_t eq = line.rfind("= ");
        const std::string result = eq == std::string::npos ? "" : line.substr(eq + 2);
        // A nameless file opened in the folder of the picture is the new picture. Its descriptor
        // is kept as text, to be found again in the fsync line.
        if (line.find("O_TMPFILE") != std::string::npos &&
            line.find("\"" + dir + "\"") != std::string::npos)
            file_fd = result;
        if (step == 0 && !file_fd.empty() &&
            line.find("fsync(" + file_fd + ")") != std::string::npos)
            step = 1;
        // strace prints a nearly full set of signals as its complement, so ~[ stands for all
        // signals but the few listed after it. Blocking a few signals only would be printed
        // without the ~ and not count.
        if (step == 1 && line.find("rt_sigprocmask(SIG_BLOCK, ~[") != std::string::npos) step = 2;
        // linkat first gives the nameless file a temporary name, then a rename puts it over the
        // old picture. Both have to come after the sync and the blocking, but only the rename that
        // names the picture moves on to step 3.
        if (line.find("linkat(") != std::string::npos || line.find("rename") != std::string::npos) {
            EXPECT_EQ(step, 2) << "moved before the picture was synced and signals held: " << line;
            if (line.find("rename") != std::string::npos &&
                line.find("\"" + media + "\"") != std::string::npos)
                step = 3;
        }
        // Considered after the rename only: a folder synced earlier would not cover the new name.
        // The steps advance strictly in order, so a call that comes too early leaves the count
        // short of 4.
        if (step == 3 && line.find("O_DIRECTORY") != std::string::npos) dir_fd = result;
        if (step == 3 && !dir_fd.empty() && line.find("fsync(" + dir_fd + ")") != std::string::npos)
            step = 4;
    }
    EXPECT_EQ(step, 4) << std::string(text.begin(), text.end());
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"pic.png"}));
}

TEST(PngCli, HardLinkedPictureIsRefused)
{
    SKIP_WITHOUT_PNG();
    const std::string dir = temp_dir();
    const bytes cover = build_png(make_png_picture(2, 8, 20, 10, 13));
    const std::string media = put_file(dir, "pic.png", cover);
    // Replacing gives pic.png a new inode, and the second name would go on showing the old
    // picture. Hence the program has to refuse instead of parting the two names.
    ASSERT_EQ(link(media.c_str(), (dir + "/other.png").c_str()), 0);
    const run_result hid = run_nimbrook({"-q", media, put_temp("s", bytes{1})});
    EXPECT_EQ(hid.status, exit_png_unsupported) << hid.err;
    EXPECT_EQ(read_file(media), cover);
}

} // namespace

namespace
{

// A build without libpng refuses every PNG picture, in every mode, unchanged.
TEST(PngSupport, RefusedInABuildWithoutLibpng)
{
    // The reverse of SKIP_WITHOUT_PNG: this test runs only in the builds where the others are
    // skipped.
    if (nimbrook::png_available()) GTEST_SKIP() << "this build carries PNG pictures";
    const bytes cover = build_png(make_png_picture(2, 8, 8, 8, 1));
    const std::string media = put_temp("p.png", cover);
    // Hiding, -i and extraction in turn. The picture is a good one, so the refusal can only come
    // from the missing support, and it must not have been touched after each of them.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-q", media, put_temp("s", bytes{1})},
          std::vector<std::string>{"-i", media}, std::vector<std::string>{"-x", "-q", media}}) {
        const run_result r = run_nimbrook(args);
        EXPECT_EQ(r.status, exit_png_unsupported);
        EXPECT_NE(r.err.find("Error (PNG): No PNG support: built without libpng and zlib.\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(read_file(media), cover);
    }
}

} // namespace
