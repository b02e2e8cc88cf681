// Whole runs over files of several read-ahead batches: the spinner's pace and
// what an extraction cut short by the end of the file still delivers.
#include "base/console.h"
#include "support/capacity.h"
#include "support/cli.h"
#include "support/wav_builder.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>

using namespace nimbrook;
using nimbrook_test::bytes;

// The spinner turns once per 10240 bytes of samples on both sides, in every
// block, however the block processors batch their reads and writes.
TEST(BlockProcessors, SpinnerTurnsOncePerChunkInLargeFiles)
{
    const std::string dir = nimbrook_test::temp_dir();
    nimbrook_test::wav_builder w;
    w.fmt(16, 2)
        .data(nimbrook_test::random_bytes(600000, 41))
        .data(nimbrook_test::random_bytes(10242, 42));
    const std::string media = nimbrook_test::put_file(dir, "big.wav", w.build());
    const std::string secret =
        nimbrook_test::put_file(dir, "secret.bin", nimbrook_test::random_bytes(100000, 43));
    const size_t spins = 59 + 2; // 600000 and 10242 bytes of samples
    auto turns = [](const std::string &err) {
        size_t n = 0;
        for (size_t i = 0; i + 1 < err.size(); ++i)
            if (std::string("-\\|/").find(err[i]) != std::string::npos && err[i + 1] == '\b') ++n;
        return n;
    };
    const nimbrook_test::run_result hide = nimbrook_test::run_nimbrook({"-v", media, secret});
    ASSERT_EQ(hide.status, exit_ok) << hide.err;
    EXPECT_EQ(turns(hide.err), spins);
    const nimbrook_test::run_result extract =
        nimbrook_test::run_nimbrook({"-v", "-x", media, dir + "/out.bin"});
    ASSERT_EQ(extract.status, exit_ok) << extract.err;
    EXPECT_EQ(turns(extract.err), spins);
    EXPECT_EQ(nimbrook_test::read_file(dir + "/out.bin"), nimbrook_test::read_file(secret));
}

// A media file cut short while extracting: status 11; every payload byte
// completed by the samples that are there has reached standard output, which
// is written as the bytes come, and a new name is not made at all.
TEST(BlockProcessors, ExtractionCutShortKeepsEveryCompletedByte)
{
    const std::string dir = nimbrook_test::temp_dir();
    const bytes sample_bytes = nimbrook_test::random_bytes(800000, 51);
    const std::string media =
        nimbrook_test::put_file(dir, "cut.wav", nimbrook_test::wav16(sample_bytes));
    const bytes payload = nimbrook_test::random_bytes(150000, 52);
    const std::string secret = nimbrook_test::put_file(dir, "secret.bin", payload);
    ASSERT_EQ(nimbrook_test::run_nimbrook({"-q", media, secret}).status, exit_ok);
    bytes file = nimbrook_test::read_file(media);
    const size_t kept_samples = 300001; // inside the second batch of the block, cut mid-sample
    file.resize(44 + 2 * kept_samples + 1);
    nimbrook_test::write_file(media, file);

    const nimbrook_test::run_result named =
        nimbrook_test::run_nimbrook({"-q", "-x", media, dir + "/out.bin"});
    EXPECT_EQ(named.status, exit_eof);
    EXPECT_EQ(nimbrook_test::file_size(dir + "/out.bin"), -1);
    const nimbrook_test::run_result r = nimbrook_test::run_nimbrook({"-q", "-x", media});
    EXPECT_EQ(r.status, exit_eof);
    // Bits in the payload samples present: the spreader's sum over them.
    const int64_t samples = 400000, prefix = 24, slots = samples - prefix;
    const int64_t bits = 8 * static_cast<int64_t>(payload.size());
    const int64_t k = static_cast<int64_t>(kept_samples) - prefix;
    const int64_t done = (k * bits + (slots >> 1)) / slots / 8;
    const bytes out(r.out.begin(), r.out.end());
    ASSERT_EQ(static_cast<int64_t>(out.size()), done);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), payload.begin()));
}
