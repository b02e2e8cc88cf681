// The keyed path in this process, with the harness's fixed salt: the coded
// file does not depend on the number of threads, across segments, and a
// different salt codes it differently; a colour picture's changes agree in
// sign across the channels of a pixel.
#include "base/console.h"
#include "base/harness.h"
#include "front/seal.h"
#include "support/bmp_builder.h"
#include "support/cli.h"
#include "support/inprocess.h"
#include "support/wav_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace
{

using namespace nimbrook_test;

bytes hide_with(const media_case &m, const bytes &payload, const uint8_t *salt, int32_t threads)
{
    const std::string dir = temp_dir();
    const std::string media = put_file(dir, "m", m.file);
    set_passphrase_variable("threads");
    nimbrook::seal_test_salt = salt;
    nimbrook::keyed_threads = threads;
    const inprocess_result r = run_in_process({"-pq", media, put_file(dir, "in", payload)});
    nimbrook::seal_test_salt = nullptr;
    nimbrook::keyed_threads = 0;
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

// A 24-bit bitmap of w x h (w a multiple of 4, so rows need no padding): a
// slow gradient under a texture shared by the channels, as in a photograph,
// where the channels of a pixel move together.
bytes textured_bmp(int32_t w, int32_t h)
{
    const int32_t size = 54 + w * h * 3;
    bytes f(static_cast<size_t>(size), 0);
    auto put32 = [&](size_t at, int32_t v) {
        for (int32_t k = 0; k < 4; ++k)
            f[at + k] = static_cast<uint8_t>(v >> (8 * k));
    };
    f[0] = 'B';
    f[1] = 'M';
    put32(2, size);
    put32(10, 54);
    put32(14, 40);
    put32(18, w);
    put32(22, h);
    f[26] = 1;
    f[28] = 24;
    uint32_t seed = 12345;
    auto noise = [&](int32_t spread) {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int32_t>(seed >> 16) % (2 * spread + 1) - spread;
    };
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int32_t shared =
                60 + (x + y) / 8 + static_cast<int32_t>(30 * std::sin(x / 23.0)) + noise(6);
            for (int32_t c = 0; c < 3; ++c)
                f[54 + (static_cast<size_t>(y) * w + x) * 3 + c] =
                    static_cast<uint8_t>(shared + 10 * c + noise(1));
        }
    return f;
}

// Where two channels of a pixel both change, they mostly change the same way:
// coded in one go, opposite signs outnumber equal ones about two to one.
TEST(Keyed, ColourChangesAgreeAcrossChannels)
{
    if (!nimbrook::seal_available()) GTEST_SKIP() << "built without libsodium (libsodium-dev)";
    static const uint8_t salt[16] = {3};
    const bytes cover = textured_bmp(400, 300);
    const std::string dir = temp_dir();
    const std::string media = put_file(dir, "m", cover);
    set_passphrase_variable("steer");
    nimbrook::seal_test_salt = salt;
    const inprocess_result r =
        run_in_process({"-pq", media, put_file(dir, "in", random_payload(5000, 94))});
    nimbrook::seal_test_salt = nullptr;
    unsetenv("NIMBROOK_PASSPHRASE");
    ASSERT_EQ(r.status, nimbrook::exit_ok);
    const bytes stego = read_file(media);
    ASSERT_EQ(stego.size(), cover.size());
    int64_t same = 0, opposite = 0;
    for (size_t p = 54; p + 3 <= cover.size(); p += 3)
        for (int32_t a = 0; a < 3; ++a)
            for (int32_t b = a + 1; b < 3; ++b) {
                const int32_t da = stego[p + a] - cover[p + a];
                const int32_t db = stego[p + b] - cover[p + b];
                if (da == 0 || db == 0) continue;
                (da == db ? same : opposite) += 1;
            }
    EXPECT_GT(same + opposite, 40);
    EXPECT_GT(same, 2 * opposite) << same << " same, " << opposite << " opposite";
}

} // namespace
