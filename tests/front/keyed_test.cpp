// The keyed path in this process, with the harness's fixed salt: the coded
// file does not depend on the number of threads, across segments, and a
// different salt codes it differently.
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
    bmp_layout mapped;
    mapped.width = 1100; // 1 100 000 pixels, each one element: two segments again
    mapped.height = 1000;
    mapped.bits = 8;
    mapped.colours = 64;
    bmp_layout narrow; // rows shorter than a tile of the order, and many more of them
    narrow.width = 3;
    narrow.height = 150000;
    const struct {
        const char *name;
        media_case media;
    } cases[] = {
        {"24-bit bitmap", make_bmp(l, 91)},
        {"narrow 24-bit bitmap", make_bmp(narrow, 94)},
        {"colour-mapped bitmap", make_bmp(mapped, 95)},
        {"16-bit stereo WAV", make_wav(16, 2, {1400000, 100000}, 92)},
        {"8-bit mono WAV, odd chunks", make_wav(8, 1, {700001, 3, 500000}, 96)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const bytes payload = random_payload(20000, 93);
        const bytes one = hide_with(c.media, payload, salt, 1);
        EXPECT_FALSE(one == c.media.file);
        for (int32_t threads : {2, 3, 8})
            EXPECT_TRUE(hide_with(c.media, payload, salt, threads) == one) << threads << " threads";
        EXPECT_FALSE(hide_with(c.media, payload, other, 8) == one);
    }
}

} // namespace
