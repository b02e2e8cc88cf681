// Creative Voice Files through the built program: the recogniser's reports and
// statuses for a table of files, the bad inputs of the block walk, round trips
// at every prefix class, a chain past 2 GiB, and files written by sox.
#include "support/capacity.h"
#include "support/checks.h"
#include "support/cli.h"
#include "support/tools.h"
#include "support/voc_builder.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace nimbrook_test;

namespace
{

// Runs that extract or hide expect this short form, while -i and -v runs expect the next one with
// the version in it. A case that changes its switches may therefore need the other string.
const std::string detected = "Creative Labs VOC file detected.\n";
const std::string detected_v = "Creative Labs VOC file version 1.10 detected.\n";
// Expected after a type 8 block when the next block is neither type 1 nor the terminator. It is a
// notice, not a failure: the walk goes on and the status can still be exit_ok.
const std::string missing = "VOC: Missing data block after extended block.\n";
const std::string err40 = "Error (VOC): resolution not 8 bit.\n";

// The caller passes the word without its last letter, so "Mon" gives "Mono" and "Stere" gives
// "Stereo". hz is the whole number the program should print, with any fraction already dropped.
std::string mode(const char *stereo_or_mono, long hz)
{
    return std::string("Mode: ") + stereo_or_mono + "o, Sample frequency: " + std::to_string(hz) +
           " Hz.\n";
}

bytes samples(size_t n, uint32_t seed = 3)
{
    return random_bytes(n, seed);
}

// Keeps the first n bytes. n must not exceed b.size(), because the end iterator would then lie
// past the buffer.
bytes cut(const bytes &b, size_t n)
{
    return bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

// Takes b by value, so the patch lands in a copy and the caller's file can be reused for other
// cases.
bytes with(bytes b, size_t offset, std::initializer_list<uint8_t> values)
{
    patch_bytes(b, offset, values);
    return b;
}

// One run of the program and all it should leave behind. The expected error text is put together
// by check_cases from report, samples and the switches in args, so report must hold neither the
// banner nor the capacity line.
struct voc_case {
    const char *name;
    bytes file;
    std::vector<std::string> args; // "@" is the media file
    std::string report;            // after the banner, without the capacity line
    // Zero is not the same as -1: a walk that ends well without any samples still prints a
    // capacity line, while a failed run prints none.
    int64_t samples;               // carried samples: the info line follows; -1: none
    int status;
};

// Writes each file out, runs the program on it and compares the whole error text and the status.
// The text is matched exactly, so a message that is added, lost or moved fails the case.
void check_cases(const std::vector<voc_case> &cases)
{
    for (const voc_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = put_temp("case.voc", c.file);
        const run_result r = run_on_media(path, c.args);
        bool quiet = false;
        bool info = false;
        for (const std::string &a : c.args) {
            quiet = quiet || a == "-q";
            info = info || a == "-i";
        }
        // A -q run drops the banner but not the errors, so report is expected in both modes.
        std::string expected = (quiet ? "" : banner) + c.report;
        // The capacity line names the file, so it can only be built once put_temp has given the
        // path.
        if (c.samples >= 0) expected += capacity_line(info_capacity(c.samples, 1), path);
        EXPECT_EQ(r.err, expected);
        EXPECT_EQ(r.status, c.status);
        // Neither an info run nor a failed run may alter the medium. For hiding this means that a
        // bad block anywhere in the chain must be found before the first sample is changed.
        if (info || c.status != 0) {
            EXPECT_TRUE(read_file(path) == c.file) << "file changed";
        }
    }
}

} // namespace

TEST(VocCli, SignatureAndHeader)
{
    const bytes one = voc_builder().sound(samples(100)).terminator().file;
    bytes wrong_letter = one;
    // Offset 18 is the last of the 19 signature letters, so a recogniser that compares one letter
    // too few would let this file through.
    patch_text(wrong_letter, 18, "x");
    const bytes no_eof_mark = with(one, 19, {0x00});
    bytes odd_check_word = one;
    // The header's last word is set to a value that does not match the version, and the file must
    // still be accepted with its usual report.
    patch_u16(odd_check_word, 24, 0xFFFF);
    bytes version_2_0 = one;
    // The low byte of the version comes first: {0, 2} at offset 22 reads as 2.0, just as 1.10 is
    // stored as 0x0A, 0x01.
    patch_bytes(version_2_0, 22, {0, 2});
    // The cuts follow the header fields: 19 letters, the 0x1A at 19, the block offset at 20 and
    // the version at 22. A short file gives the end-of-file status, a full but wrong signature the
    // unknown-format one. Only -i needs the version for its first line, so the file cut at 22
    // fails in the middle of that line under -i, but after the complete line under -x.
    const std::vector<voc_case> cases = {
        {"only the C", {'C'}, {"-x", "@"}, eof_message, -1, exit_eof},
        {"C and five bytes", cut(one, 6), {"-x", "@"}, eof_message, -1, exit_eof},
        {"cut in the signature, info", cut(one, 18), {"-i", "@"}, "\n" + eof_message, -1, exit_eof},
        {"cut before the block offset", cut(one, 20), {"-x", "@"}, eof_message, -1, exit_eof},
        {"one letter of the signature",
         wrong_letter,
         {"-x", "@"},
         unknown_message,
         -1,
         exit_unknown_format},
        {"no 0x1A after the signature",
         no_eof_mark,
         {"-i", "@"},
         "\n" + unknown_message,
         -1,
         exit_unknown_format},
        {"cut before the version, info",
         cut(one, 22),
         {"-i", "@"},
         "Creative Labs VOC file\n" + eof_message,
         -1,
         exit_eof},
        {"cut before the version, normal: the walk ends it",
         cut(one, 22),
         {"-x", "@"},
         detected + eof_message,
         -1,
         exit_eof},
        {"version 1.10, any check word",
         odd_check_word,
         {"-i", "@"},
         detected_v + mode("Mon", 10000),
         100,
         exit_ok},
        {"version 2.0",
         version_2_0,
         {"-i", "@"},
         "Creative Labs VOC file version 2.0 detected.\n" + mode("Mon", 10000),
         100,
         exit_ok},
    };
    check_cases(cases);
}

TEST(VocCli, SampleRatesOfSoundAndExtendedBlocks)
{
    struct rate_case {
        const char *name;
        bytes file;
        std::string mode_line;
    };
    // A type 1 block gives its rate as 1000000 / (256 - TC), rounded down: TC 156 gives 1000000 /
    // 100 = 10000, and TC 0 gives 3906 from 3906.25.
    auto typed1 = [](uint8_t tc) {
        return voc_builder().sound(samples(100), tc).terminator().file;
    };
    // A type 8 block gives 256000000 / (65536 - TC16), halved for stereo: TC16 0 gives 3906 in
    // mono and 1953 in stereo. The type 1 block behind it keeps its default TC, which alone would
    // show 10000 Hz, so these cases also prove that the type 8 rate wins.
    auto typed8 = [](uint32_t tc16, uint8_t stereo) {
        return voc_builder().extended(tc16, 0, stereo).sound(samples(100)).terminator().file;
    };
    // The ends of both ranges are covered, where the divisor is largest or falls to 1. Mode byte 7
    // shows that any value other than zero, not just 1, counts as stereo.
    const rate_case rates[] = {
        {"TC 156", typed1(156), mode("Mon", 10000)},
        {"TC 206", typed1(206), mode("Mon", 20000)},
        {"TC 0", typed1(0), mode("Mon", 3906)},
        {"TC 255", typed1(255), mode("Mon", 1000000)},
        {"TC16 0 mono", typed8(0, 0), mode("Mon", 3906)},
        {"TC16 0 stereo", typed8(0, 1), mode("Stere", 1953)},
        {"TC16 0 mode byte 7", typed8(0, 7), mode("Stere", 1953)},
        {"TC16 FFFF mono", typed8(0xFFFF, 0), mode("Mon", 256000000)},
        {"TC16 FFFF stereo", typed8(0xFFFF, 1), mode("Stere", 128000000)},
    };
    std::vector<voc_case> cases;
    for (const rate_case &r : rates)
        cases.push_back({r.name, r.file, {"-i", "@"}, detected_v + r.mode_line, 100, 0});
    check_cases(cases);
}

TEST(VocCli, BlockWalk)
{
    const bytes s100 = samples(100);
    // The walk keeps two things between blocks. The mode line is printed once, for the first rate
    // met, and a type 2 block has no rate, so a file with only type 2 prints none. A type 8 block
    // is pending until the next block: type 1 uses it up with TC and pack ignored, the terminator
    // drops it silently, and other types give the missing-block message. A block without samples
    // ends the walk with success, so the samples counted are those before it.
    const std::vector<voc_case> cases = {
        {"type 8 then type 1: its TC and pack are skipped unchecked",
         voc_builder().extended(0xFF00).sound(s100, 1, 7).terminator().file,
         {"-i", "@"},
         detected_v + mode("Mon", 1000000),
         100,
         exit_ok},
        {"the mode line shows the first rate only",
         voc_builder()
             .sound(s100, 156)
             .sound(samples(50), 206)
             .continuation(samples(7))
             .terminator()
             .file,
         {"-i", "@"},
         detected_v + mode("Mon", 10000),
         157,
         exit_ok},
        {"type 8 then the terminator",
         voc_builder().extended(0).terminator().file,
         {"-i", "@"},
         detected_v + mode("Mon", 3906),
         0,
         exit_ok},
        {"type 8 then type 8: the second governs the next block",
         voc_builder().extended(0xFF00).extended(0, 0, 1).sound(s100, 1, 9).terminator().file,
         {"-i", "@"},
         detected_v + mode("Mon", 1000000) + missing,
         100,
         exit_ok},
        {"type 8 then type 2",
         voc_builder().extended(0).continuation(samples(64)).terminator().file,
         {"-i", "@"},
         detected_v + mode("Mon", 3906) + missing,
         64,
         exit_ok},
        {"type 8 then a skipped type",
         voc_builder().extended(0).block(5, 3, {'h', 'i', 0}).sound(s100).terminator().file,
         {"-i", "@"},
         detected_v + mode("Mon", 3906) + missing,
         100,
         exit_ok},
        {"type 2 with no type 1 before it",
         voc_builder().continuation(samples(80)).terminator().file,
         {"-i", "@"},
         detected_v,
         80,
         exit_ok},
        {"types 3 to 7, 9 and 10 are stepped over",
         voc_builder()
             .block(3, 3, {0x10, 0x00, 0x9C})
             .block(4, 2, {1, 0})
             .block(5, 4, {'a', 'b', 'c', 0})
             .block(6, 2, {3, 0})
             .block(7, 0, {})
             .new_format(8000, 8, 1, samples(200))
             .block(10, 5, {1, 2, 3, 4, 5})
             .sound(s100, 206)
             .terminator()
             .file,
         {"-i", "@"},
         detected_v + mode("Mon", 20000),
         100,
         exit_ok},
        {"type 1 of size 2 ends the walk",
         voc_builder().sound(s100).sound({}).continuation(samples(300)).terminator().file,
         {"-i", "@"},
         detected_v + mode("Mon", 10000),
         100,
         exit_ok},
        {"type 2 of size 0 ends the walk",
         voc_builder().sound(s100).continuation({}).sound(samples(300)).terminator().file,
         {"-i", "@"},
         detected_v + mode("Mon", 10000),
         100,
         exit_ok},
        {"a bad pack byte after the end of the walk is never reached",
         voc_builder().sound(s100).continuation({}).sound(samples(50), 156, 3).terminator().file,
         {"-i", "@"},
         detected_v + mode("Mon", 10000),
         100,
         exit_ok},
        {"type 1 of size 0 ends the walk",
         voc_builder().sound(samples(10)).block(1, 0, {}).raw({0, 0}).file,
         {"-i", "@"},
         detected_v + mode("Mon", 10000),
         10,
         exit_ok},
        {"type 1 of size 1 ends the walk",
         voc_builder().sound(samples(10)).block(1, 1, {0x9C}).raw({0, 0}).file,
         {"-i", "@"},
         detected_v + mode("Mon", 10000),
         10,
         exit_ok},
        {"type 1 of size 0 after type 8 ends the walk",
         voc_builder().extended(0).block(1, 0, {}).continuation(s100).terminator().file,
         {"-i", "@"},
         detected_v + mode("Mon", 3906),
         0,
         exit_ok},
        {"a first block further on",
         voc_builder(40).sound(s100, 206).terminator().file,
         {"-i", "@"},
         detected_v + mode("Mon", 20000),
         100,
         exit_ok},
    };
    check_cases(cases);
}

TEST(VocCli, PackByteOtherThanZero)
{
    const bytes s100 = samples(100);
    // The third argument of sound() is the pack byte. For extended() it is the second, after TC16
    // and before the stereo flag.
    const bytes bad1 = voc_builder().sound(s100, 156, 1).terminator().file;
    const bytes bad8 = voc_builder().extended(0, 1).sound(s100).terminator().file;
    // Two good blocks come first, so the walk has already counted 200 samples when it meets the
    // bad pack byte. The run must still fail without a capacity line.
    const bytes later =
        voc_builder().sound(s100).continuation(s100).sound(s100, 156, 4).terminator().file;
    // The order of messages depends on the block. Type 1 prints its mode line before the pack byte
    // is refused, type 8 is refused before any mode line. Under -i an empty line comes before the
    // error, in the other modes it does not. In the last case the type 2 block has used up the
    // pending type 8, so the pack byte of the later type 1 block counts again.
    const std::vector<voc_case> cases = {
        {"type 1, info: the mode line first",
         bad1,
         {"-i", "@"},
         detected_v + mode("Mon", 10000) + "\n" + err40,
         -1,
         exit_voc_resolution},
        {"type 1, extracting", bad1, {"-x", "@"}, detected + err40, -1, exit_voc_resolution},
        {"type 1, hiding", bad1, {"@"}, detected + err40, -1, exit_voc_resolution},
        {"type 1, quiet", bad1, {"-q", "-x", "@"}, err40, -1, exit_voc_resolution},
        {"type 8, info: the error first",
         bad8,
         {"-i", "@"},
         detected_v + "\n" + err40,
         -1,
         exit_voc_resolution},
        {"type 8, hiding", bad8, {"@"}, detected + err40, -1, exit_voc_resolution},
        {"a later type 1 block",
         later,
         {"-i", "@"},
         detected_v + mode("Mon", 10000) + "\n" + err40,
         -1,
         exit_voc_resolution},
        {"type 1 after type 8 and another block: checked again",
         voc_builder().extended(0).continuation(s100).sound(s100, 156, 2).terminator().file,
         {"-i", "@"},
         detected_v + mode("Mon", 3906) + missing + "\n" + err40,
         -1,
         exit_voc_resolution},
    };
    check_cases(cases);
}

TEST(VocCli, ChainThatRunsPastTheEnd)
{
    // A 60-byte file whose only block claims 16 MiB.
    bytes long_block = voc_builder().block(1, 0xFFFFFF, {0x9C, 0}).raw(samples(28)).file;
    // 26 header bytes, 4 for type and size, 2 for TC and pack, and 28 samples. block() writes the
    // size it is told, whatever data follows, which is how the false claim gets into the file.
    ASSERT_EQ(long_block.size(), 60u);
    bytes far_first = voc_base(samples(10));
    // The first block is now said to start at 65535, far past the end of this small file. The
    // header itself stays valid, so the detection line is still expected.
    patch_u16(far_first, 20, 0xFFFF);
    // The only block is complete here, and the walk fails just where it looks for the next type
    // byte. Reaching the exact end of the file does not stand in for a terminator.
    const bytes unterminated = voc_builder().sound(samples(100)).file;
    const std::vector<voc_case> cases = {
        {"no terminator, info",
         unterminated,
         {"-i", "@"},
         detected_v + mode("Mon", 10000) + "\n" + eof_message,
         -1,
         exit_eof},
        {"no terminator, hiding", unterminated, {"@"}, detected + eof_message, -1, exit_eof},
        {"no terminator, extracting",
         unterminated,
         {"-x", "@"},
         detected + eof_message,
         -1,
         exit_eof},
        {"block size FF FF FF in a 60-byte file, info",
         long_block,
         {"-i", "@"},
         detected_v + mode("Mon", 10000) + "\n" + eof_message,
         -1,
         exit_eof},
        {"block size FF FF FF in a 60-byte file, hiding",
         long_block,
         {"@"},
         detected + eof_message,
         -1,
         exit_eof},
        {"first block offset FF FF, info",
         far_first,
         {"-i", "@"},
         detected_v + "\n" + eof_message,
         -1,
         exit_eof},
        {"first block offset FF FF, hiding",
         far_first,
         {"@"},
         detected + eof_message,
         -1,
         exit_eof},
    };
    check_cases(cases);
}

TEST(VocCli, MissingBlockMessageOnEveryWalk)
{
    const bytes file = voc_builder().extended(0).continuation(samples(64)).terminator().file;
    const std::string path = put_temp("case.voc", file);
    const run_result r = run_on_media(path, {"-v", "@"});
    EXPECT_EQ(r.status, exit_ok);
    // The message is expected twice, because the blocks are walked once to measure the file and
    // again while hiding. The second one lands in the middle of the progress line, between "Hiding
    // ... " and the "-\b" of the progress mark.
    EXPECT_EQ(r.err, banner + detected_v + mode("Mon", 3906) + missing +
                         "Reading data to hide ... Done.\n" + "Hiding ... " + missing + "-\b" +
                         "Done.\n0 Bytes hidden in file <" + path + ">.\n" +
                         "Steganographic operation finished.\n");
}

TEST(VocCli, RoundTripsOverMixedBlocks)
{
    // Carried: the type 1, the type 1 after type 8 and both type 2 blocks; the
    // type 9 samples and the text block are never touched.
    voc_builder b;
    b.sound(samples(3000, 1), 156);
    b.new_format(8000, 8, 1, samples(500, 2));
    // TC 0x11 and pack 0x22 would be refused or misread in a type 1 block standing alone. Behind a
    // type 8 block they must be ignored and also come back unchanged.
    b.extended(0xF000, 0, 1).sound(samples(1000, 3), 0x11, 0x22);
    b.continuation(samples(2000, 4));
    b.block(5, 6, {'n', 'o', 't', 'e', '!', 0});
    // A text block in between does not end the sound: this type 2 block still carries data.
    b.continuation(samples(777, 5));
    b.terminator();
    const int64_t carried = 3000 + 1000 + 2000 + 777;
    // The mask marks the bytes that may change. It is built from the size and spans the builder
    // has gathered, so it must come after the last block is added.
    const bytes mask = voc_carrier_mask(b.size(), b.sound_spans);
    const int64_t largest = largest_payload(carried, 1);
    // 845 bytes need 6760 of the 6777 samples at one bit each, which leaves 17 for the prefix. The
    // fixed number guards against largest_payload and the program being wrong in the same way.
    ASSERT_EQ(largest, 845);
    for (const int64_t n : {int64_t{0}, int64_t{1}, int64_t{63}, int64_t{64}, largest})
        for (const bool pipes : {false, true})
            check_round_trip("mixed.voc", b.file, mask, random_bytes(static_cast<size_t>(n), 11),
                             pipes);
    check_over_capacity("mixed.voc", b.file, largest);
}

TEST(VocCli, RoundTripsAtEveryPrefixClass)
{
    // 9 million samples in one type 1 block hold every prefix class.
    voc_builder b;
    // TC 131 means 1000000 / 125 = 8000 Hz. The block size of 9000002 still fits the 24-bit size
    // field, which ends at 16777215.
    b.sound(samples(9000000, 21), 131);
    b.terminator();
    const bytes mask = voc_carrier_mask(b.size(), b.sound_spans);
    const int64_t largest = largest_payload(9000000, 1);
    // The sizes come in pairs on both sides of a class boundary, 41023 with 41024 and 1089599 with
    // 1089600. At one bit per sample 9000000 samples hold at most 1125000 bytes, enough to reach
    // past the last boundary. Only the largest payload is sent through pipes.
    for (const int64_t n :
         {int64_t{41023}, int64_t{41024}, int64_t{1089599}, int64_t{1089600}, largest})
        check_round_trip("big.voc", b.file, mask, random_bytes(static_cast<size_t>(n), 12),
                         n == largest);
    check_over_capacity("big.voc", b.file, largest);
}

TEST(VocCli, EmptyPayloadInTheSmallestCarriers)
{
    // Ten samples after a block that ends the walk: the prefix fits, nothing else.
    voc_builder b;
    b.sound(samples(10)).block(1, 0, {}).raw({0, 0});
    const bytes mask = voc_carrier_mask(b.size(), b.sound_spans);
    check_round_trip("ten.voc", b.file, mask, {}, false);
    // With a largest payload of 0, a single byte is already too much for this file.
    check_over_capacity("ten.voc", b.file, 0);
    // Five samples: the prefix itself is cut short, and the run still ends well.
    voc_builder five;
    five.sound(samples(5)).terminator();
    const std::string path = put_temp("five.voc", five.file);
    // No payload file is named, so this hides an empty payload.
    const run_result r = run_nimbrook({"-q", path});
    EXPECT_EQ(r.status, exit_ok) << r.err;
    // The cut prefix may alter the five samples, but the header, the block's own bytes and the
    // terminator must stay as they were.
    EXPECT_EQ(changes_outside(five.file, read_file(path),
                              voc_carrier_mask(five.size(), five.sound_spans)),
              std::vector<size_t>{});
}

// A chain of 16 MiB skipped blocks carries the walk past 2 GiB in a sparse file.
class VocSparse : public testing::Test
{
  protected:
    // Empty until make() has run, so a test has to call make() before it uses the path.
    std::string path;
    // This is 256 bytes below 2 GiB. A block of 4096 samples placed here starts under the limit
    // and ends above it, so offsets kept in 32 signed bits would overflow inside the block.
    int64_t sound_at = 0x7FFFFF00;

    // Writes the header and skip blocks up to sound_at, then tail at sound_at;
    // the file is size bytes long. Returns false when the file system keeps no holes.
    bool make(const bytes &tail, int64_t size)
    {
        path = temp_dir() + "/sparse.voc";
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
        // The full length is set before anything is written, so the gaps between the small writes
        // below can stay holes.
        if (fd < 0 || ftruncate(fd, size) != 0) return false;
        auto put = [&](int64_t at, const bytes &b) {
            return pwrite(fd, b.data(), b.size(), at) == static_cast<ssize_t>(b.size());
        };
        bool ok = put(0, voc_builder().file);
        int64_t pos = 26;
        while (ok && pos < sound_at) {
            // A block advances pos by step + 4, so the 4 header bytes are taken off to make the
            // last block end exactly at sound_at. From 26, 127 full blocks reach 2130706839 and
            // the last one takes a step of 16776549. A new sound_at must not leave a remainder of
            // 1 to 3 bytes, which could not hold a block header.
            const int64_t step = std::min<int64_t>(sound_at - pos - 4, 0xFFFFFF);
            // Type 10, which the walk steps over, followed by the block size in three bytes,
            // lowest first. The data of the block is never written.
            const bytes h = {9 + 1, static_cast<uint8_t>(step), static_cast<uint8_t>(step >> 8),
                             static_cast<uint8_t>(step >> 16)};
            ok = put(pos, h);
            pos += step + 4;
        }
        ok = ok && pos == sound_at && put(sound_at, tail);
        struct stat st;
        // st_blocks counts units of 512 bytes. If the file takes up 64 MiB or more on disk, the
        // holes were filled in, and the caller skips its test.
        ok = ok && fstat(fd, &st) == 0 && st.st_blocks * 512 < int64_t{64} << 20;
        close(fd);
        return ok;
    }
};

TEST_F(VocSparse, BlocksPastTwoGibibytesAreCarried)
{
    // A type 2 block of 4096 samples at 0x7FFFFF00, the terminator after it.
    bytes tail = {2, 0x00, 0x10, 0x00};
    const bytes body = samples(4096, 5);
    put_bytes(tail, body);
    put_u8(tail, 0);
    if (!make(tail, sound_at + static_cast<int64_t>(tail.size())))
        GTEST_SKIP() << "no sparse files here";
    const run_result info = run_nimbrook({"-i", path});
    EXPECT_EQ(info.status, exit_ok) << info.err;
    // There is no mode line, because the file has only a type 2 block and so no rate.
    EXPECT_EQ(info.err, banner + detected_v + capacity_line(info_capacity(4096, 1), path));

    const bytes payload = random_bytes(300, 8);
    const std::string p = put_temp("payload.bin", payload);
    // 300 bytes need 2400 of the 4096 samples for their bits, and only the first 252 samples lie
    // below 2 GiB. Hiding and extracting must therefore both seek correctly past it.
    const run_result hide = run_nimbrook({"-q", path, p});
    ASSERT_EQ(hide.status, exit_ok) << hide.err;
    const std::string out = temp_dir() + "/out.bin";
    const run_result extract = run_nimbrook({"-q", "-x", path, out});
    ASSERT_EQ(extract.status, exit_ok) << extract.err;
    EXPECT_TRUE(read_file(out) == payload);
}

TEST_F(VocSparse, BlockBeyondTheEndIsRefusedUnchanged)
{
    // The type 2 block claims 4096 samples, but the file ends 100 bytes into them.
    bytes tail = {2, 0x00, 0x10, 0x00};
    put_bytes(tail, samples(100, 6));
    if (!make(tail, sound_at + static_cast<int64_t>(tail.size())))
        GTEST_SKIP() << "no sparse files here";
    // -q without a payload is a hiding run, so the refusal is tested both for a run that only
    // reads and for one that would write.
    for (const char *mode_switch : {"-i", "-q"}) {
        SCOPED_TRACE(mode_switch);
        const run_result r = run_nimbrook({mode_switch, path});
        EXPECT_EQ(r.status, exit_eof);
        EXPECT_NE(r.err.find(eof_message), std::string::npos);
    }
    // Only the tail is read back, as loading the whole file would take over 2 GiB of memory. Any
    // hidden data would have gone into these samples.
    const int fd = open(path.c_str(), O_RDONLY);
    bytes back(tail.size());
    ASSERT_EQ(pread(fd, back.data(), back.size(), sound_at), static_cast<ssize_t>(back.size()));
    close(fd);
    EXPECT_TRUE(back == tail);
}

TEST(VocCli, FilesWrittenBySox)
{
    if (!have_sox()) GTEST_SKIP() << "needs sox (Debian package sox)";
    struct sox_case {
        const char *name;
        const char *make; // rate and channels of the WAV file
    };
    const sox_case cases[] = {
        {"mono 8000 Hz", "-r 8000 -c 1"},
        {"stereo 22050 Hz", "-r 22050 -c 2"},
    };
    for (const sox_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = temp_dir();
        const std::string wav = dir + "/sox.wav";
        const std::string m = dir + "/sox.voc";
        ASSERT_EQ(run_shell(std::string("sox -n ") + c.make + " -b 16 " + shell_quote(wav) +
                            " synth 1.5 sine 440"),
                  0);
        // The WAV file has 16-bit samples, and the program takes only 8-bit ones, so sox has to
        // convert here.
        ASSERT_EQ(
            run_shell("sox " + shell_quote(wav) + " -b 8 -e unsigned-integer " + shell_quote(m)),
            0);
        const bytes before = read_file(m);
        const std::string samples_before = dir + "/before.txt";
        ASSERT_EQ(run_shell("soxi -s " + shell_quote(m) + " > " + shell_quote(samples_before)), 0);

        const run_result info = run_nimbrook({"-i", m});
        ASSERT_EQ(info.status, exit_ok) << info.err;
        // The searched text is 19 characters long, so the substring starts at the number, and
        // stoll stops at the first character that is not a digit.
        const std::string tail = info.err.substr(info.err.find("You may hide up to ") + 19);
        const int64_t capacity = std::stoll(tail);
        // 1.5 seconds of mono at 8000 Hz are 12000 samples, about 1500 bytes at one bit each. A
        // much smaller number would mean that most of the sound was not found.
        ASSERT_GT(capacity, 1000);

        // The payload fills the reported capacity to the last byte, so a capacity given too high
        // would make the hiding run fail.
        const bytes payload = random_bytes(static_cast<size_t>(capacity), 4);
        const std::string p = put_temp("payload.bin", payload);
        const run_result hide = run_nimbrook({"-q", m, p});
        ASSERT_EQ(hide.status, exit_ok) << hide.err;
        EXPECT_EQ(read_file(m).size(), before.size());

        const std::string samples_after = dir + "/after.txt";
        // sox reads the file again as an outside check: its sample count must be the same, and the
        // next command must decode it to the end.
        EXPECT_EQ(run_shell("soxi -s " + shell_quote(m) + " > " + shell_quote(samples_after)), 0);
        EXPECT_TRUE(read_file(samples_after) == read_file(samples_before));
        EXPECT_EQ(run_shell("sox " + shell_quote(m) + " -n stat 2>/dev/null"), 0);

        const std::string out = dir + "/out.bin";
        const run_result extract = run_nimbrook({"-q", "-x", m, out});
        ASSERT_EQ(extract.status, exit_ok) << extract.err;
        EXPECT_TRUE(read_file(out) == payload);
    }
}

TEST(VocCli, EveryCutOfASmallFileEndsWithElevenUnchanged)
{
    voc_builder b;
    // 26 header bytes, 8 for type 8, 26 for type 1, 34 for type 2 and 1 terminator make 95, so the
    // cuts run from an empty file to one that lacks only the terminator.
    b.extended(0x8000, 0, 1).sound(samples(20), 0, 0).continuation(samples(30)).terminator();
    for (size_t n = 0; n < b.size(); ++n) {
        SCOPED_TRACE(n);
        const bytes part = cut(b.file, n);
        for (const char *mode_switch : {"-i", "-q", "-x"}) {
            // The file is written anew for each mode, so a change made by one run cannot affect
            // the next.
            const std::string path = put_temp("cut.voc", part);
            const run_result r = run_on_media(path, {mode_switch, "@"});
            EXPECT_EQ(r.status, exit_eof) << mode_switch << "\n" << r.err;
            // What comes before the message depends on the mode and on how far the walk got, so it
            // is searched for rather than compared as a whole.
            EXPECT_NE(r.err.find(eof_message), std::string::npos);
            EXPECT_TRUE(read_file(path) == part) << mode_switch;
        }
    }
}
