// The WAV recogniser and chunk walk on well-formed and hostile files: headers
// cut short, unknown kinds, chunk sizes that overflow, stand still, run past
// the file or over the headers, short format chunks, odd header values, the
// 12-bit rewrite, huge sparse files, and forged or missing hidden data.
#include "support/capacity.h"
#include "support/cli.h"
#include "support/inprocess.h"
#include "support/reference_embed.h"
#include "support/wav_builder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace nimbrook_test;

namespace
{

const std::string detected = "Microsoft RIFF / subtype WAVE format detected.\n";
const std::string not_pcm = "Error (WAV): Sound data not in PCM format.\n";
const std::string bad_resolution = "Error (WAV): Sample resolution not supported.\n";

// What one file does in each of the three operations.
struct mode_outcome {
    int hide;    // hiding a 1-byte payload (0 bytes when one_byte is false)
    int extract; // -x to a file
    int info;    // -i
};

// Runs the three operations on file; a hide that fails must leave it unchanged,
// and nothing may crash or trip a sanitizer.
run_options ten_seconds()
{
    run_options o;
    o.timeout_seconds = 10;
    return o;
}

mode_outcome run_modes(const bytes &file, bool one_byte = true)
{
    const std::string dir = temp_dir();
    const std::string media = put_file(dir, "m.wav", file);
    const std::string secret = put_file(dir, "s.bin", one_byte ? bytes{0x5A} : bytes{});
    mode_outcome o;
    const run_result h = run_nimbrook({"-q", media, secret}, ten_seconds());
    o.hide = h.status;
    EXPECT_FALSE(has_sanitizer_report(h.err)) << h.err;
    if (h.status != exit_ok) {
        EXPECT_EQ(read_file(media), file) << "a failed hide changed the file";
    }
    EXPECT_EQ(file_size(media), static_cast<int64_t>(file.size()));
    write_file(media, file);
    const run_result x = run_nimbrook({"-q", "-x", media, dir + "/o"}, ten_seconds());
    o.extract = x.status;
    EXPECT_FALSE(has_sanitizer_report(x.err)) << x.err;
    EXPECT_EQ(read_file(media), file);
    const run_result i = run_nimbrook({"-i", media}, ten_seconds());
    o.info = i.status;
    EXPECT_FALSE(has_sanitizer_report(i.err)) << i.err;
    return o;
}

bytes wav8_n(size_t n)
{
    return wav8(random_bytes(n, static_cast<uint32_t>(n)));
}

} // namespace

// A media file that ends inside a value or tag being read is status 11 in
// every operation, not "not recognised", even when the bytes present already
// differ; the file stays as it was.
TEST(WavHeader, EveryCutOfTheHeaderIsStatusEleven)
{
    const bytes whole = wav8_n(8); // 52 bytes
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        const mode_outcome o = run_modes(part);
        EXPECT_EQ(o.hide, exit_eof);
        EXPECT_EQ(o.extract, exit_eof);
        EXPECT_EQ(o.info, exit_eof);
    }
}

TEST(WavHeader, ShortFilesGiveStatusElevenWithTheMessage)
{
    struct short_case {
        const char *name;
        bytes file;
    };
    const short_case cases[] = {
        {"empty", {}},
        {"R alone", {'R'}},
        {"RIF", {'R', 'I', 'F'}},
        {"RIX: cut, and differing", {'R', 'I', 'X'}},
        {"RIFF and 3 size bytes", {'R', 'I', 'F', 'F', 1, 0, 0}},
        {"no WAVE yet", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W'}},
        {"WAV-8 cut at byte 40",
         [] {
             bytes b = wav8_n(8);
             b.resize(40);
             return b;
         }()},
        {"RIFF size 4: no chunk examined", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}},
    };
    for (const short_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string media = put_file(temp_dir(), "m.wav", c.file);
        const run_result r = run_nimbrook({"-x", media});
        EXPECT_EQ(r.status, exit_eof);
        std::string head = c.file.size() >= 12 ? banner + detected : banner;
        if (c.file.size() >= 36) head += "Sample resolution: 8 bit.\n";
        EXPECT_EQ(r.err, head + eof_message);
    }
}

// Not a RIFF WAVE file: status 7. After "RIFX" the size and form type are not read.
TEST(WavHeader, OtherKindsAreNotRecognised)
{
    bytes wavx = wav8_n(8);
    patch_text(wavx, 8, "WAVX");
    bytes riff_lower = wav8_n(8);
    riff_lower[0] = 'r';
    struct kind_case {
        const char *name;
        bytes file;
    };
    const kind_case cases[] = {
        {"first byte X", {'X'}},
        {"RIFX alone", {'R', 'I', 'F', 'X'}},
        {"RIFX of a whole file",
         [] {
             bytes b = wav8_n(8);
             b[3] = 'X';
             return b;
         }()},
        {"form type WAVX", wavx},
        {"lower-case riff", riff_lower},
        {"first byte NUL", bytes(60, 0)},
    };
    for (const kind_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = temp_dir();
        const std::string media = put_file(dir, "m.wav", c.file);
        const std::string secret = put_file(dir, "s.bin", {1});
        const run_result r = run_nimbrook({media, secret});
        EXPECT_EQ(r.status, exit_unknown_format);
        EXPECT_EQ(r.err, banner + unknown_message);
        EXPECT_EQ(read_file(media), c.file);
        EXPECT_EQ(run_nimbrook({"-i", media}).status, exit_unknown_format);
    }
}

TEST(WavHeader, FormatChunkChecksAndReports)
{
    struct fmt_case {
        const char *name;
        wav_format format;
        int status;
        std::string tail; // standard error after the banner and the detection line
    };
    wav_format float32 = pcm_format(32);
    float32.tag = 3;
    wav_format extensible = pcm_format(16);
    extensible.tag = 0xFFFE;
    wav_format zeros = pcm_format(8);
    zeros.channels = 0;
    zeros.rate = 0;
    zeros.byte_rate = 0;
    zeros.align = 0;
    const fmt_case cases[] = {
        {"float samples", float32, exit_wav_not_pcm, not_pcm},
        {"extensible", extensible, exit_wav_not_pcm, not_pcm},
        {"24-bit PCM", pcm_format(24), exit_wav_resolution,
         "Sample resolution: 24 bit.\n" + bad_resolution},
        {"32-bit PCM", pcm_format(32), exit_wav_resolution,
         "Sample resolution: 32 bit.\n" + bad_resolution},
        {"0 bits", pcm_format(0), exit_wav_resolution,
         "Sample resolution: 0 bit.\n" + bad_resolution},
        {"4 bits", pcm_format(4), exit_wav_resolution,
         "Sample resolution: 4 bit.\n" + bad_resolution},
        {"zero channels, rate and alignment", zeros, exit_ok,
         "Sample resolution: 8 bit.\nSteganographic operation finished.\n"},
    };
    for (const fmt_case &c : cases) {
        SCOPED_TRACE(c.name);
        const bytes file = wav_builder().fmt(c.format).data(random_bytes(400, 1)).build();
        const std::string dir = temp_dir();
        const std::string media = put_file(dir, "m.wav", file);
        const bytes payload = random_bytes(20, 2);
        const std::string secret = put_file(dir, "s.bin", payload);
        const run_result r = run_nimbrook({media, secret});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, banner + detected + c.tail);
        if (c.status != 0) {
            EXPECT_EQ(read_file(media), file);
            continue;
        }
        // the values are only reported; nothing divides by them
        const run_result v = run_nimbrook({"-v", "-x", media, dir + "/o"});
        EXPECT_EQ(v.status, exit_ok);
        EXPECT_NE(v.err.find("No. of channels  : 0\nSample frequency : 0 Hz.\n"),
                  std::string::npos);
        EXPECT_EQ(read_file(dir + "/o"), payload);
    }
}

TEST(WavHeader, MissingOrEmptyFormatChunkIsStatusEleven)
{
    const auto fmt_chunk = [](uint32_t bits) {
        const bytes riff = wav_builder().fmt(bits).riff;
        return bytes(riff.begin() + 12, riff.end());
    };
    struct missing_case {
        const char *name;
        bytes file;
    };
    const missing_case cases[] = {
        {"no chunk at all", wav_builder().build()},
        {"only a data chunk", wav_builder().data(bytes(10, 1)).build()},
        {"fmt of size 0", wav_builder().chunk("fmt ", {}).data(bytes(10, 1)).build()},
        {"fmt of size 0, then a real one",
         wav_builder().chunk("fmt ", {}).fmt(8).data(bytes(10, 1)).build()},
        {"fmt behind the RIFF end",
         wav_builder().data(bytes(10, 1)).after_riff(fmt_chunk(8)).build()},
    };
    for (const missing_case &c : cases) {
        SCOPED_TRACE(c.name);
        const mode_outcome o = run_modes(c.file, false);
        EXPECT_EQ(o.hide, exit_eof);
        EXPECT_EQ(o.extract, exit_eof);
        EXPECT_EQ(o.info, exit_eof);
    }
}

// Only "data" chunks after "fmt " and before the end of the RIFF chunk carry,
// in file order, until one holds less than a sample.
TEST(WavWalk, WhichDataChunksCarry)
{
    struct walk_case {
        const char *name;
        wav_builder w;
        uint32_t bits;
        std::vector<size_t> carrying; // indices into w.data_chunks
    };
    std::vector<walk_case> cases;
    cases.push_back({"data before fmt is no carrier",
                     wav_builder().data(bytes(50, 7)).fmt(8).data(bytes(300, 8)),
                     8,
                     {1}});
    cases.push_back({"several chunks with others between",
                     wav_builder()
                         .fmt(8)
                         .data(bytes(101, 1))
                         .junk(7)
                         .data(bytes(99, 2))
                         .chunk("LIST", bytes(3, 3))
                         .data(bytes(80, 4)),
                     8,
                     {0, 1, 2}});
    cases.push_back({"empty data chunk ends the walk",
                     wav_builder().fmt(8).data(bytes(200, 1)).data({}).data(bytes(200, 2)),
                     8,
                     {0}});
    cases.push_back({"one byte in a 16-bit file ends the walk",
                     wav_builder().fmt(16).data(bytes(200, 1)).data({9}).data(bytes(200, 2)),
                     16,
                     {0}});
    cases.push_back({"data after the RIFF end is never looked at",
                     wav_builder().fmt(16).data(bytes(300, 1)).after_riff([] {
                         bytes b;
                         put_text(b, "data");
                         put_u32(b, 100);
                         put_bytes(b, bytes(100, 0x33));
                         return b;
                     }()),
                     16,
                     {0}});
    cases.push_back({"no data chunk after fmt", wav_builder().data(bytes(100, 1)).fmt(8), 8, {}});
    cases.push_back({"last chunk odd and without its pad byte",
                     wav_builder().fmt(8).data(bytes(301, 1)).chunk("LIST", bytes(5, 2), false),
                     8,
                     {0}});
    for (const walk_case &c : cases) {
        SCOPED_TRACE(c.name);
        const bytes file = c.w.build();
        std::vector<byte_span> carrier;
        for (size_t i : c.carrying)
            carrier.push_back(c.w.data_chunks[i]);
        int64_t samples = 0;
        for (const byte_span &s : carrier)
            samples += static_cast<int64_t>(s.size) / (c.bits / 8);
        const int32_t dens = c.bits == 8 ? 1 : 4;

        const std::string dir = temp_dir();
        const std::string media = put_file(dir, "m.wav", file);
        const run_result info = run_nimbrook({"-i", media});
        ASSERT_EQ(info.status, exit_ok);
        int64_t shown = info_capacity(samples, dens);
        if (shown < 0) shown = 0;
        EXPECT_NE(info.err.find("You may hide up to " + std::to_string(shown) + " bytes"),
                  std::string::npos)
            << info.err;

        const int64_t length = largest_payload(samples, dens);
        const bytes payload = random_bytes(static_cast<size_t>(length), 5);
        const std::string secret = put_file(dir, "s.bin", payload);
        const run_result h = run_nimbrook({"-q", media, secret});
        ASSERT_EQ(h.status, samples == 0 ? 8 : 0) << h.err;
        if (h.status != 0) continue;
        const bytes after = read_file(media);
        ASSERT_EQ(after.size(), file.size());
        const bytes mask = wav_carrier_mask(file.size(), carrier, c.bits);
        for (size_t i = 0; i < file.size(); ++i)
            ASSERT_EQ(after[i] & ~mask[i], file[i] & ~mask[i]) << i;
        ASSERT_EQ(run_nimbrook({"-q", "-x", media, dir + "/o"}).status, exit_ok);
        EXPECT_EQ(read_file(dir + "/o"), payload);
    }
}

// Chunk sizes that the walk cannot follow: a RIFF size that overflows 32 bits
// or claims more than the file, chunks that would make a 32-bit walk stand
// still or step back (one of them onto the headers), data chunks larger than
// the file, a negative-looking block count. No hang, no crash, status 11, and
// a hide never writes.
TEST(WavWalk, HostileChunkSizesEndWithElevenBeforeAnyWrite)
{
    struct hostile_case {
        const char *name;
        bytes file;
        mode_outcome expected;
    };
    std::vector<hostile_case> cases;

    // RIFF size overflows, or is larger than the file
    for (uint32_t size : {0xFFFFFFFFu, 0x7FFFFFF8u, 0x00100000u}) {
        bytes b = wav8_n(8);
        patch_u32(b, 4, size);
        cases.push_back({"RIFF size too large", b, {exit_eof, exit_eof, exit_eof}});
    }
    // a JUNK chunk whose 32-bit step is 0: the walk would re-read it forever
    {
        bytes b = wav8_n(8);
        put_text(b, "JUNK");
        put_u32(b, 0xFFFFFFF7u);
        patch_u32(b, 4, static_cast<uint32_t>(b.size() - 8));
        cases.push_back({"chunk that would stand still", b, {exit_eof, exit_eof, exit_eof}});
    }
    // JUNK of size 0 at 36, then JUNK stepping back by 8 at 44
    {
        bytes b = wav8_n(8);
        bytes tail(b.begin() + 36, b.end());
        b.resize(36);
        put_text(b, "JUNK");
        put_u32(b, 0);
        put_text(b, "JUNK");
        put_u32(b, 0xFFFFFFEFu);
        put_bytes(b, tail);
        patch_u32(b, 4, static_cast<uint32_t>(b.size() - 8));
        cases.push_back(
            {"chunks that would step back and forth", b, {exit_eof, exit_eof, exit_eof}});
    }
    // a backward step of a 32-bit walk lands on a "data" tag in the rate field
    {
        bytes b = wav8(bytes(8, 0x80));
        patch_text(b, 24, "data");
        patch_u32(b, 28, 8);
        patch_bytes(b, 44, {0x00, 0x00, 0x10, 0x00, 0x80, 0x80, 0x80, 0x80});
        put_text(b, "JUNK");
        put_u32(b, 0xFFFFFFDBu);
        patch_u32(b, 4, 0x34);
        ASSERT_EQ(b.size(), 60u);
        cases.push_back({"step back onto the headers", b, {exit_eof, exit_eof, exit_eof}});
    }
    // a data chunk of size 0xFFFFFFF9 (-7 as a 32-bit count) after a real one
    {
        bytes b = wav8(random_bytes(15, 4)); // data at 36, 15 samples and a pad byte
        put_text(b, "data");
        put_u32(b, 0xFFFFFFF9u);
        patch_u32(b, 4, 54);
        ASSERT_EQ(b.size(), 68u);
        cases.push_back({"block count of -7", b, {exit_eof, exit_eof, exit_eof}});
    }
    // data chunks larger than the file
    {
        bytes b = wav8_n(100);
        patch_u32(b, 40, 0x7FFFFFFEu);
        cases.push_back({"data size near 2^31", b, {exit_eof, exit_eof, exit_eof}});
        bytes c = wav8_n(15000);
        patch_u32(c, 40, 20000);
        cases.push_back({"data chunk cut short", c, {exit_eof, exit_eof, exit_eof}});
    }
    for (const hostile_case &c : cases) {
        SCOPED_TRACE(c.name);
        const mode_outcome o = run_modes(c.file);
        EXPECT_EQ(o.hide, c.expected.hide);
        EXPECT_EQ(o.extract, c.expected.extract);
        EXPECT_EQ(o.info, c.expected.info);
    }
}

// The block count of -7 again, as an extraction: the first eight low bits announce an empty
// payload, which a literal spreader would follow into a division by zero.
TEST(WavWalk, NegativeBlockCountWithAnEmptyPrefixDoesNotCrash)
{
    const uint8_t w = reference_whiten({0x00})[0];
    bytes samples(15, 0x80);
    for (int i = 0; i < 8; ++i)
        samples[i] = static_cast<uint8_t>(0x80 | ((w >> i) & 1));
    bytes b = wav8(samples);
    put_text(b, "data");
    put_u32(b, 0xFFFFFFF9u);
    patch_u32(b, 4, 54);
    const std::string dir = temp_dir();
    const std::string media = put_file(dir, "m.wav", b);
    const run_result r = run_nimbrook({"-x", media, dir + "/o"}, ten_seconds());
    EXPECT_EQ(r.status, exit_eof);
    EXPECT_FALSE(has_sanitizer_report(r.err)) << r.err;
    EXPECT_EQ(read_file(media), b);
}

// A format chunk of 2 bytes, so that a 16-byte read takes its bits field
// (12) from the samples and the rewrite would land there: refused, status 11.
TEST(WavWalk, ShortFormatChunkIsRefusedBeforeAnyWrite)
{
    bytes b;
    put_text(b, "RIFF");
    put_u32(b, 0);
    put_text(b, "WAVEfmt ");
    put_u32(b, 2);
    put_u16(b, 1);
    put_text(b, "data");
    put_u32(b, 16);
    put_bytes(b, random_bytes(16, 6));
    patch_bytes(b, 34, {0x0C, 0x00});
    patch_u32(b, 4, static_cast<uint32_t>(b.size() - 8));
    const mode_outcome o = run_modes(b);
    EXPECT_EQ(o.hide, exit_eof);
    EXPECT_EQ(o.extract, exit_eof);
    EXPECT_EQ(o.info, exit_eof);
}

// Hiding in a 12-bit file rewrites its bits field as 16, but only once the run
// is sure to go ahead; the report reads as one line.
TEST(Wav12, RewrittenAsSixteenBitOnlyWhenTheRunProceeds)
{
    const bytes cover = wav_base(12, 1, random_bytes(2000, 7)); // 1000 samples, capacity 492
    ASSERT_EQ(get_u16(cover, 34), 12u);
    const std::string dir = temp_dir();
    const std::string media = dir + "/m.wav";
    const std::string fits = put_file(dir, "fits.bin", random_bytes(492, 8));
    const std::string too_big = put_file(dir, "big.bin", random_bytes(493, 9));
    const std::string changed = "Sample was 12 bit - changed to -> Sample resolution: 16 bit.\n";

    write_file(media, cover);
    run_result r = run_nimbrook({media, fits});
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(r.err, banner + detected + changed + "Steganographic operation finished.\n");
    bytes after = read_file(media);
    EXPECT_EQ(get_u16(after, 34), 16u);
    ASSERT_EQ(run_nimbrook({"-q", "-x", media, dir + "/o"}).status, exit_ok);
    EXPECT_EQ(read_file(dir + "/o"), read_file(fits));

    struct refused_case {
        const char *name;
        std::vector<std::string> args;
        const bytes *stdin_data;
        int status;
    };
    const bytes big_stdin = random_bytes(493, 10);
    const refused_case refused[] = {
        {"payload too large", {media, too_big}, nullptr, exit_capacity},
        {"too large from stdin", {media}, &big_stdin, exit_capacity},
        {"payload missing", {media, dir + "/none"}, nullptr, exit_cannot_open},
        {"payload is a directory", {media, dir}, nullptr, exit_cannot_open},
        {"payload is the media", {media, media}, nullptr, exit_cannot_open},
    };
    for (const refused_case &c : refused) {
        SCOPED_TRACE(c.name);
        write_file(media, cover);
        run_options o;
        o.stdin_data = c.stdin_data;
        r = run_nimbrook(c.args, o);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err.substr(0, banner.size() + detected.size() + changed.size()),
                  banner + detected + changed);
        EXPECT_EQ(read_file(media), cover);
    }

    // a 12-bit file whose data chunk runs past its end
    bytes cut = cover;
    cut.resize(cut.size() - 10);
    write_file(media, cut);
    EXPECT_EQ(run_nimbrook({"-q", media, fits}).status, exit_eof);
    EXPECT_EQ(read_file(media), cut);
}

TEST(Wav12, ExtractionAndInfoKeepTwelveAndRefuseIt)
{
    const bytes cover = wav_base(12, 2, random_bytes(400, 11));
    const std::string media = put_file(temp_dir(), "m.wav", cover);
    for (const char *mode : {"-x", "-i"}) {
        SCOPED_TRACE(mode);
        const run_result r = run_nimbrook({mode, media});
        EXPECT_EQ(r.status, exit_wav_resolution);
        const std::string v =
            std::string(mode) == "-i" ? "No. of channels  : 2\nSample frequency : 8000 Hz.\n" : "";
        const std::string nl = std::string(mode) == "-i" ? "\n" : "";
        EXPECT_EQ(r.err,
                  banner + detected + v + "Sample resolution: 12 bit.\n" + nl + bad_resolution);
        EXPECT_EQ(read_file(media), cover);
    }
}

namespace
{

// A sparse file: head written at 0, size extended with a hole.
std::string sparse_wav(const std::string &dir, const bytes &head, int64_t size,
                       const std::vector<std::pair<int64_t, bytes>> &more = {})
{
    const std::string path = put_file(dir, "huge.wav", head);
    EXPECT_EQ(truncate(path.c_str(), size), 0);
    const int fd = open(path.c_str(), O_WRONLY);
    for (const auto &[offset, data] : more)
        EXPECT_EQ(pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
    close(fd);
    return path;
}

} // namespace

// 2^29 and 2^30 16-bit samples. The products overflow 32 bits; the
// capacity stays positive and below 2^28 bytes.
TEST(WavHuge, SparseFilesReportAPositiveCapacity)
{
    const std::string dir = temp_dir();
    bytes head = wav16({});
    patch_u32(head, 40, 0x40000000u);
    const int64_t one = 44 + int64_t{0x40000000};
    std::string path = sparse_wav(dir, head, one);
    run_result r = run_nimbrook({"-i", path});
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_NE(r.err.find("You may hide up to 268435440 bytes in <"), std::string::npos) << r.err;
    EXPECT_FALSE(has_sanitizer_report(r.err));

    // a second 1 GiB data chunk: 2^30 samples, capped at the largest length
    bytes second;
    put_text(second, "data");
    put_u32(second, 0x40000000u);
    patch_u32(head, 4, static_cast<uint32_t>(one + 8 + 0x40000000 - 8));
    std::remove(path.c_str());
    path = sparse_wav(dir, head, one + 8 + 0x40000000, {{one, second}});
    r = run_nimbrook({"-i", path});
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_NE(r.err.find("You may hide up to 268435455 bytes in <"), std::string::npos) << r.err;
    EXPECT_FALSE(has_sanitizer_report(r.err));
    std::remove(path.c_str());
}

// Nine 16-bit samples whose first eight low bits announce 4 bytes: the
// lenient check passes and one sample is asked for 32 bits. No shift past the
// width, status 11 (not all bytes came out).
TEST(WavForged, LengthAskingOneSampleForThirtyTwoBits)
{
    const uint8_t w = reference_whiten({0x04})[0];
    bytes samples;
    for (int i = 0; i < 9; ++i) {
        put_u16(samples, static_cast<uint32_t>(0x1230 | (i < 8 ? (w >> i) & 1 : 0xF)));
    }
    const std::string dir = temp_dir();
    const std::string media = put_file(dir, "m.wav", wav16(samples));
    const run_result r = run_nimbrook({"-x", media, dir + "/o"});
    EXPECT_EQ(r.status, exit_eof);
    EXPECT_EQ(r.err, banner + detected + "Sample resolution: 16 bit.\n" + eof_message);
    EXPECT_FALSE(has_sanitizer_report(r.err));
}

// A file without hidden data yields status 9 when the length it seems to
// announce does not fit, otherwise bytes of noise; never a crash.
TEST(WavForged, FilesWithoutHiddenData)
{
    const uint8_t w = reference_whiten({0x3F})[0]; // 63 bytes in a 12-byte carrier
    bytes samples(100, 0x80);
    for (int i = 0; i < 8; ++i)
        samples[i] = static_cast<uint8_t>(0x80 | ((w >> i) & 1));
    const std::string dir = temp_dir();
    const std::string media = put_file(dir, "m.wav", wav8(samples));
    const run_result r = run_nimbrook({"-x", media, dir + "/o"});
    EXPECT_EQ(r.status, exit_no_hidden_data);
    EXPECT_EQ(r.err, banner + detected + "Sample resolution: 8 bit.\n" + no_data_message);

    for (uint32_t seed = 0; seed < 40; ++seed) {
        SCOPED_TRACE(seed);
        const bytes noise = seed % 2 ? wav16(random_bytes(200 + seed * 37, seed))
                                     : wav8(random_bytes(100 + seed * 13, seed));
        write_file(media, noise);
        const run_result n = run_nimbrook({"-q", "-x", media, dir + "/o"});
        EXPECT_TRUE(n.status == 0 || n.status == 9 || n.status == 11) << n.status;
        EXPECT_FALSE(has_sanitizer_report(n.err)) << n.err;
    }
}

// Every byte of a small file flipped, in every operation: a status of the
// table, no crash or sanitizer report, and a failed hide leaves the file alone.
TEST(WavSweep, EveryFlippedByteEndsCleanly)
{
    const bytes base = wav_builder()
                           .fmt(16, 2)
                           .junk(3)
                           .data(random_bytes(40, 12))
                           .data(random_bytes(9, 13))
                           .build();
    for (size_t i = 0; i < base.size(); ++i) {
        for (uint8_t flip : {uint8_t{0xFF}, uint8_t{0x01}}) {
            SCOPED_TRACE("byte " + std::to_string(i) + " xor " + std::to_string(flip));
            bytes b = base;
            b[i] ^= flip;
            const mode_outcome o = run_modes(b);
            EXPECT_TRUE(known_status(o.hide)) << o.hide;
            EXPECT_TRUE(known_status(o.extract)) << o.extract;
            EXPECT_TRUE(known_status(o.info)) << o.info;
        }
    }
}
