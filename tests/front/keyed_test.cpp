// The keyed path in this process, with the harness's fixed salt: the coded
// file does not depend on the number of threads, across segments, and a
// different salt codes it differently; in pictures, changes next to each
// other mostly go the same way; a colour-mapped PNG picture is coded as the
// bitmap of the same pixels and colour table; how the costs are cut into tiles
// changes nothing, and the memory a hide takes does not grow with the row width.
#include "base/console.h"
#include "base/harness.h"
#include "formats/png.h"
#include "front/seal.h"
#include "support/bmp_builder.h"
#include "support/cli.h"
#include "support/inprocess.h"
#include "support/png_builder.h"
#include "support/wav_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{

using namespace nimbrook_test;

bytes hide_with(const media_case &m, const bytes &payload, const uint8_t *salt, int32_t threads,
                const char *name = "m", int64_t stripe = 0)
{
    const std::string dir = temp_dir();
    const std::string media = put_file(dir, name, m.file);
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

// The same pixels, top row first, and the same colour table as a top-down
// bitmap and as a PNG picture: under one salt and passphrase both come out
// with the same indices and the same table (unused entries filled alike).
TEST(Keyed, ColourMappedPngCodedAsTheSameBitmap)
{
    if (!nimbrook::seal_available()) GTEST_SKIP() << "built without libsodium (libsodium-dev)";
    if (!nimbrook::png_available()) GTEST_SKIP() << "built without libpng (libpng-dev)";
    static const uint8_t salt[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
    palette_bmp_shape shape;
    shape.width = 96;
    shape.height = -70;
    shape.entries = 64;
    shape.colours = 32; // every second entry shown: the others are free for copies
    shape.index_step = 2;
    palette_bmp bmp = build_palette_bmp(shape);
    // colours far apart, so that most shown entries take a free one as partner
    const bytes colours = random_bytes(bmp.entries * 3, 95);
    for (size_t e = 0; e < bmp.entries; ++e)
        for (size_t c = 0; c < 3; ++c)
            bmp.data[bmp.table_pos + e * bmp.entry_bytes + c] = colours[3 * e + c];
    png_picture p;
    p.width = 96;
    p.height = 70;
    p.colour = 3;
    p.rows = pixels_of(bmp, bmp.data);
    for (size_t e = 0; e < bmp.entries; ++e)
        for (const size_t c : {2, 1, 0})
            p.plte.push_back(bmp.data[bmp.table_pos + e * bmp.entry_bytes + c]);
    media_case as_bmp, as_png;
    as_bmp.file = bmp.data;
    as_png.file = build_png(p);
    const bytes payload = random_payload(300, 94);

    const bytes b = hide_with(as_bmp, payload, salt, 2, "m.bmp");
    const png_decoded q = decode_png(hide_with(as_png, payload, salt, 2, "m.png"));
    ASSERT_TRUE(q.ok);
    const bytes pixels = pixels_of(bmp, b);
    EXPECT_TRUE(q.picture.rows == pixels);
    EXPECT_FALSE(pixels == p.rows);
    bytes table;
    for (size_t e = 0; e < bmp.entries; ++e)
        for (const size_t c : {2, 1, 0})
            table.push_back(b[bmp.table_pos + e * bmp.entry_bytes + c]);
    EXPECT_TRUE(q.picture.plte == table);
}

// Changes that touch each other (the channels of a pixel, the same channel in
// pixels side by side or one above the other) mostly go the same way: each
// pass is steered by the changes of the ones before. Coded without steering,
// about as many go opposite ways as the same way; steered by the wrong line, a few times as many go the same way, not tens of times.
TEST(Keyed, NeighbouringChangesAgreeInSign)
{
    if (!nimbrook::seal_available()) GTEST_SKIP() << "built without libsodium (libsodium-dev)";
    static const uint8_t salt[16] = {3};
    const int32_t w = 400, h = 300;
    for (int32_t channels : {1, 3}) {
        SCOPED_TRACE(channels);
        const bytes cover = textured_bmp(w, h, channels).data;
        const std::string dir = temp_dir();
        const std::string media = put_file(dir, "m", cover);
        set_passphrase_variable("steer");
        nimbrook::seal_test_salt = salt;
        const inprocess_result r = run_in_process(
            {"-pq", media, put_file(dir, "in", random_payload(1500 * channels, 94))});
        nimbrook::seal_test_salt = nullptr;
        unsetenv("NIMBROOK_PASSPHRASE");
        ASSERT_EQ(r.status, nimbrook::exit_ok);
        const bytes stego = read_file(media);
        ASSERT_EQ(stego.size(), cover.size());
        const size_t at = cover.size() - static_cast<size_t>(w) * h * channels;
        auto change = [&](int32_t x, int32_t y, int32_t c) {
            const size_t i = at + (static_cast<size_t>(y) * w + x) * channels + c;
            return stego[i] - cover[i];
        };
        int64_t same = 0, opposite = 0;
        auto pair = [&](int32_t a, int32_t b) {
            if (a != 0 && b != 0) (a == b ? same : opposite) += 1;
        };
        for (int32_t y = 0; y + 1 < h; ++y)
            for (int32_t x = 0; x + 1 < w; ++x)
                for (int32_t c = 0; c < channels; ++c) {
                    pair(change(x, y, c), change(x + 1, y, c));
                    pair(change(x, y, c), change(x, y + 1, c));
                    for (int32_t d = c + 1; d < channels; ++d)
                        pair(change(x, y, c), change(x, y, d));
                }
        EXPECT_GT(same + opposite, 100);
        EXPECT_GT(same, 10 * opposite) << same << " same, " << opposite << " opposite";
    }
}

// Cost tiles across a row (stripes with their halo, starting and ending inside
// rows where a segment does) give the costs of whole rows: the same file for
// stripes of one pixel, of a few, the program's own and whole rows (read row
// by row, or all at once past the rows' padding).
TEST(Keyed, SameFileWhateverTheCostTiles)
{
    if (!nimbrook::seal_available()) GTEST_SKIP() << "built without libsodium (libsodium-dev)";
    static const uint8_t salt[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
    bmp_layout colour;
    colour.width = 701; // two segments, each starting inside a row; rows padded
    colour.height = 600;
    bmp_layout grey = colour;
    grey.width = 1501;
    grey.height = -800; // top-down, 1 200 800 samples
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
            EXPECT_TRUE(hide_with(c.media, payload, salt, 4, "m", stripe) == own);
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
