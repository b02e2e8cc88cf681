// The keyed path in this process, with the harness's fixed salt: the coded
// file does not depend on the number of threads or on how the costs are cut
// into tiles, across segments, and a different salt codes it differently; the
// memory a hide takes does not grow with the row width.
#include "base/console.h"
#include "base/harness.h"
#include "front/seal.h"
#include "support/bmp_builder.h"
#include "support/cli.h"
#include "support/inprocess.h"
#include "support/wav_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{

using namespace nimbrook_test;

bytes hide_with(const media_case &m, const bytes &payload, const uint8_t *salt, int32_t threads,
                int64_t stripe = 0)
{
    const std::string dir = temp_dir();
    const std::string media = put_file(dir, "m", m.file);
    set_passphrase_variable("threads");
    nimbrook::seal_test_salt = salt;
    nimbrook::keyed_threads = threads;
    nimbrook::keyed_stripe_most = stripe;
    const inprocess_result r = run_in_process({"-pq", media, put_file(dir, "in", payload)});
    nimbrook::seal_test_salt = nullptr;
    nimbrook::keyed_threads = 0;
    nimbrook::keyed_stripe_most = 0;
    EXPECT_EQ(r.status, nimbrook::exit_ok);
    set_passphrase_variable("threads"); // a run overwrites the value once read
    const inprocess_result x = run_in_process({"-xpq", media, dir + "/out"});
    EXPECT_EQ(x.status, nimbrook::exit_ok);
    EXPECT_TRUE(read_file(dir + "/out") == payload);
    unsetenv("NIMBROOK_PASSPHRASE");
    return read_file(media);
}

TEST(Keyed, SameFileWhateverTheThreads)
{
    if (!nimbrook::seal_available()) GTEST_SKIP() << "built without libsodium (libsodium-dev)";
    static const uint8_t salt[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    static const uint8_t other[16] = {1};
    bmp_layout l;
    l.width = 700; // 1 260 000 samples: two segments, the header in one of them
    l.height = 600;
    const struct {
        const char *name;
        media_case media;
    } cases[] = {
        {"24-bit bitmap", make_bmp(l, 91)},
        {"16-bit stereo WAV", make_wav(16, 2, {1400000, 100000}, 92)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bytes payload = random_payload(20000, 93);
        const bytes one = hide_with(c.media, payload, salt, 1);
        EXPECT_TRUE(hide_with(c.media, payload, salt, 3) == one);
        EXPECT_TRUE(hide_with(c.media, payload, salt, 8) == one);
        EXPECT_FALSE(hide_with(c.media, payload, other, 8) == one);
    }
}

// Cost tiles across a row (stripes with their halo, starting and ending inside
// rows where a segment does) give the costs of whole rows: the same file for
// stripes of one pixel, of a few, the program's own and whole rows.
TEST(Keyed, SameFileWhateverTheCostTiles)
{
    if (!nimbrook::seal_available()) GTEST_SKIP() << "built without libsodium (libsodium-dev)";
    static const uint8_t salt[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
    bmp_layout colour;
    colour.width = 700; // two segments, each starting inside a row
    colour.height = 600;
    bmp_layout grey = colour;
    grey.width = 1500;
    grey.height = -800; // top-down, 1 200 000 samples
    grey.bits = 8;
    bmp_layout wide;
    wide.width = 30000; // 90 000 samples a row: every segment a few rows
    wide.height = 30;
    const struct {
        const char *name;
        media_case media;
        int64_t stripes[3]; // samples across, besides the program's own
    } cases[] = {
        {"24-bit", make_bmp(colour, 94), {3, 50, int64_t{1} << 40}},
        {"grey, top-down", make_bmp(grey, 95), {1, 47, int64_t{1} << 40}},
        {"24-bit, wide and short", make_bmp(wide, 96), {299, 8000, int64_t{1} << 40}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bytes payload = random_payload(30000, 97);
        const bytes own = hide_with(c.media, payload, salt, 4);
        for (int64_t stripe : c.stripes) {
            SCOPED_TRACE(stripe);
            EXPECT_TRUE(hide_with(c.media, payload, salt, 4, stripe) == own);
        }
    }
}

// The peak of what the run takes (the key derivation's memory is libsodium's,
// apart): under 64 MiB for pictures of any shape, where rows of a whole
// picture's width with their halo took hundreds.
TEST(Keyed, MemoryBoundedWhateverTheShape)
{
    if (!nimbrook::seal_available()) GTEST_SKIP() << "built without libsodium (libsodium-dev)";
    bmp_layout wide;
    wide.width = 400000; // 1.2 million samples a row
    wide.height = 12;
    bmp_layout tall;
    tall.width = 2;
    tall.height = 1500000;
    tall.bits = 8;
    const struct {
        const char *name;
        media_case media;
    } cases[] = {
        {"24-bit, 400000 x 12", make_bmp(wide, 98)},
        {"grey, 2 x 1500000", make_bmp(tall, 99)},
        {"16-bit WAV, 4000 channels", make_wav(16, 4000, {4000000}, 100)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = temp_dir();
        const std::string media = put_file(dir, "m", c.media.file);
        const bytes payload = random_payload(40000, 101);
        set_passphrase_variable("memory");
        nimbrook::memory_peak = nimbrook::memory_held;
        const int64_t before = nimbrook::memory_held;
        const inprocess_result r = run_in_process({"-pq", media, put_file(dir, "in", payload)});
        ASSERT_EQ(r.status, nimbrook::exit_ok);
        EXPECT_LT(nimbrook::memory_peak - before, int64_t{64} << 20);
        set_passphrase_variable("memory");
        const inprocess_result x = run_in_process({"-xpq", media, dir + "/out"});
        EXPECT_EQ(x.status, nimbrook::exit_ok);
        EXPECT_TRUE(read_file(dir + "/out") == payload);
        unsetenv("NIMBROOK_PASSPHRASE");
    }
}

} // namespace
