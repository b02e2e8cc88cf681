// The keyed path in this process, with the harness's fixed salt: the coded
// file does not depend on the number of threads, across segments, and a
// different salt codes it differently; a colour-mapped PNG picture is coded as
// the bitmap of the same pixels and colour table.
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
                const char *name = "m")
{
    const std::string dir = temp_dir();
    const std::string media = put_file(dir, name, m.file);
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

} // namespace
