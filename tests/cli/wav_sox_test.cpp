// WAV files made by another program (sox) carry data and stay valid: the same
// format and length as sox reads them before and after hiding.
#include "support/capacity.h"
#include "support/cli.h"
#include "support/tools.h"
#include "support/wav_builder.h"

#include <gtest/gtest.h>

using namespace nimbrook_test;

namespace
{

// The data chunks of a RIFF WAVE file that follow its "fmt " chunk.
std::vector<byte_span> data_chunks_of(const bytes &file)
{
    std::vector<byte_span> found;
    bool format_seen = false;
    // The walk starts at 12, past "RIFF", the size and "WAVE", and goes on only while a full
    // 8-byte chunk header is left to read.
    for (size_t pos = 12; pos + 8 <= file.size();) {
        const std::string tag(file.begin() + static_cast<std::ptrdiff_t>(pos),
                              file.begin() + static_cast<std::ptrdiff_t>(pos + 4));
        const size_t size = get_u32(file, pos + 4);
        if (tag == "fmt ") format_seen = true;
        // The span covers the chunk body only: it starts after the tag and the size. A "data"
        // chunk met before "fmt " is skipped.
        if (tag == "data" && format_seen) found.push_back({pos + 8, size});
        // Chunk bodies are padded to an even length and the size field leaves the pad out, so a
        // 7-byte body moves pos by 8 + 7 + 1 = 16.
        pos += 8 + size + (size & 1);
    }
    return found;
}

// Returns what soxi prints, with its error output mixed in, or "" when it fails. The report names
// the file, so two reports compare equal only when taken at the same path.
std::string soxi(const std::string &path)
{
    const std::string out = path + ".soxi";
    if (run_shell("soxi " + shell_quote(path) + " > " + shell_quote(out) + " 2>&1") != 0) return "";
    const bytes b = read_file(out);
    return std::string(b.begin(), b.end());
}

} // namespace

TEST(WavSox, FilesMadeBySoxCarryDataAndStayValid)
{
    if (!have_sox()) GTEST_SKIP() << "needs sox (Debian package sox)";
    struct sox_case {
        const char *name;
        std::string make; // sox arguments after "-n"
        uint32_t bits;
    };
    const sox_case cases[] = {
        {"16-bit stereo pink noise", "-b 16 -r 44100 -c 2 %s synth 5 pinknoise", 16},
        {"8-bit mono sine", "-b 8 -r 8000 -c 1 %s synth 3 sine 440", 8},
    };
    for (const sox_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = temp_dir();
        const std::string media = dir + "/noise.wav";
        std::string make = c.make;
        // Each make string must contain "%s": without it find gives npos and replace throws.
        make.replace(make.find("%s"), 2, shell_quote(media));
        ASSERT_EQ(run_shell("sox -n " + make), 0);
        const bytes cover = read_file(media);
        const std::string before = soxi(media);
        ASSERT_NE(before, "");

        const run_result info = run_nimbrook({"-i", media});
        ASSERT_EQ(info.status, exit_ok);
        const size_t at = info.err.find("You may hide up to ");
        ASSERT_NE(at, std::string::npos);
        // The text searched for is 19 characters long, so the number starts there; stoll stops at
        // the first character after the digits.
        const int64_t shown = std::stoll(info.err.substr(at + 19));
        const std::vector<byte_span> chunks = data_chunks_of(cover);
        int64_t samples = 0;
        // Samples are counted across all channels: 5 seconds of 44100 Hz stereo are 441000
        // samples, 882000 bytes at 16 bits.
        for (const byte_span &s : chunks)
            samples += static_cast<int64_t>(s.size / (c.bits / 8));
        const int32_t dens = c.bits == 8 ? 1 : 4;
        EXPECT_EQ(shown, info_capacity(samples, dens));

        for (const int64_t length : {shown / 10, largest_payload(samples, dens)}) {
            SCOPED_TRACE(length);
            // Hiding changes media in place, so each length starts again from the untouched cover.
            write_file(media, cover);
            const bytes payload = random_bytes(static_cast<size_t>(length), 40);
            const std::string secret = put_file(dir, "s.bin", payload);
            ASSERT_EQ(run_nimbrook({"-q", media, secret}).status, exit_ok);
            const bytes after = read_file(media);
            // The loop below indexes both files up to the cover's size, so the lengths must match
            // first.
            ASSERT_EQ(after.size(), cover.size());
            const bytes mask = wav_carrier_mask(cover.size(), chunks, c.bits);
            // Bits set in the mask may change and all others must not: under a mask byte of 0x01,
            // 0x80 may become 0x81 but not 0x82.
            for (size_t i = 0; i < cover.size(); ++i)
                ASSERT_EQ(after[i] & ~mask[i], cover[i] & ~mask[i]) << "byte " << i;
            EXPECT_EQ(soxi(media), before);
            // soxi reports on the header, while stat has to read the samples through; only its
            // exit status counts here.
            EXPECT_EQ(run_shell("sox " + shell_quote(media) + " -n stat 2>/dev/null"), 0);
            ASSERT_EQ(run_nimbrook({"-q", "-x", media, dir + "/o"}).status, exit_ok);
            EXPECT_EQ(read_file(dir + "/o"), payload);
        }
    }
}

// Resolutions and formats the carrier does not take are refused and the file
// left alone: 24-bit PCM (31), and the extensible format sox writes for it by
// default (30).
TEST(WavSox, TwentyFourBitFileIsRefused)
{
    if (!have_sox()) GTEST_SKIP() << "needs sox (Debian package sox)";
    const std::string dir = temp_dir();
    // Three bytes are far below what one second at 8000 Hz can hold, so size cannot be the reason
    // for a refusal.
    const std::string secret = put_file(dir, "s.bin", {1, 2, 3});
    struct deep_case {
        const char *type;
        int status;
        std::string message;
    };
    const deep_case cases[] = {
        {"wavpcm", exit_wav_resolution,
         "Sample resolution: 24 bit.\nError (WAV): Sample resolution not supported.\n"},
        {"wav", exit_wav_not_pcm, "Error (WAV): Sound data not in PCM format.\n"},
    };
    for (const deep_case &c : cases) {
        SCOPED_TRACE(c.type);
        const std::string media = dir + "/deep.wav";
        ASSERT_EQ(run_shell("sox -n -b 24 -r 8000 -c 1 -t " + std::string(c.type) + " " +
                            shell_quote(media) + " synth 1 sine 300"),
                  0);
        // Both cases write the same path, so the cover is read again after each sox run.
        const bytes cover = read_file(media);
        const run_result r = run_nimbrook({media, secret});
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(read_file(media), cover);
    }
}
