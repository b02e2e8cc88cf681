// Seeded round trips of -p in colour-mapped pictures, bitmaps and PNG alike,
// in this process through the driver: picture sizes, colour tables from one
// entry to 256, pixels showing all of them or a few, payloads up to the room.
// Every payload within the room comes back byte for byte, one byte more is
// refused with the file unchanged, and a table of one entry (nothing to switch
// a pixel to) is refused with the file unchanged.
#include "base/console.h"
#include "formats/png.h"
#include "front/seal.h"
#include "support/bmp_builder.h"
#include "support/capacity.h"
#include "support/cli.h"
#include "support/inprocess.h"
#include "support/png_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

using namespace nimbrook_test;

namespace
{

struct picture {
    std::string describe;
    bytes file;
    int64_t pixels = 0;
    bool single_entry = false; // a table of one entry: nothing to pair with
};

picture random_picture(std::mt19937 &gen, bool png)
{
    const int width = 40 + static_cast<int>(gen() % 120);
    const int height = 2500 / width + 1 + static_cast<int>(gen() % 60);
    // tables of every length, the short ones more often
    const int entries =
        gen() % 3 == 0 ? 1 + static_cast<int>(gen() % 4) : 1 + static_cast<int>(gen() % 256);
    const int shown = 1 + static_cast<int>(gen() % static_cast<uint32_t>(entries));
    const uint32_t seed = gen();
    picture p;
    p.pixels = int64_t{width} * height;
    p.single_entry = entries == 1;
    p.describe = std::string(png ? "PNG" : "bitmap") + " " + std::to_string(width) + "x" +
                 std::to_string(height) + ", " + std::to_string(shown) + " of " +
                 std::to_string(entries) + " entries shown";
    if (png) {
        png_picture q = make_png_picture(3, 8, static_cast<uint32_t>(width),
                                         static_cast<uint32_t>(height), seed);
        q.plte = random_bytes(3 * static_cast<size_t>(entries), seed + 1);
        for (uint8_t &v : q.rows)
            v = static_cast<uint8_t>(v % shown);
        p.file = build_png(q);
        return p;
    }
    bmp_layout l;
    l.header = gen() % 2 ? 12 : 40;
    l.width = width;
    l.height = l.header != 12 && gen() % 2 ? -height : height;
    l.bits = 8;
    l.colours = shown;
    l.table_entries = entries;
    p.file = make_bmp(l, seed).file;
    return p;
}

TEST(PassphrasePaletteProperty, EveryColourMappedPictureRoundTripsOrIsRefusedUnchanged)
{
    if (!nimbrook::seal_available()) GTEST_SKIP() << "built without libsodium (libsodium-dev)";
    std::mt19937 gen(2026);
    const std::string dir = temp_dir();
    const std::string media = dir + "/m", in = dir + "/in", out = dir + "/out";
    for (int round = 0; round < 60; ++round) {
        const bool png = round % 2 == 1;
        if (png && !nimbrook::png_available()) continue;
        const picture p = random_picture(gen, png);
        const int64_t room = keyed_capacity(p.pixels);
        // the room itself, one byte more, and somewhere below
        const int64_t lengths[] = {room, room + 1, static_cast<int64_t>(gen() % (room + 1))};
        for (const int64_t n : lengths) {
            SCOPED_TRACE(p.describe + ", " + std::to_string(n) + " of " + std::to_string(room) +
                         " bytes");
            const bytes payload = random_payload(static_cast<size_t>(n), gen());
            write_file(media, p.file);
            write_file(in, payload);
            set_passphrase_variable("palette property");
            const inprocess_result h = run_in_process({"-pq", media, in}, true);
            if (n > room || p.single_entry) {
                EXPECT_EQ(h.status, nimbrook::exit_capacity) << h.err;
                EXPECT_TRUE(read_file(media) == p.file) << "a refused hide changed the picture";
                continue;
            }
            ASSERT_EQ(h.status, nimbrook::exit_ok) << h.err;
            const bytes hidden = read_file(media);
            set_passphrase_variable("palette property");
            const inprocess_result x = run_in_process({"-xpq", media, out}, true);
            EXPECT_EQ(x.status, nimbrook::exit_ok) << x.err;
            EXPECT_TRUE(read_file(out) == payload) << "the payload did not come back";
            EXPECT_TRUE(read_file(media) == hidden) << "extraction changed the picture";
        }
    }
    unsetenv("NIMBROOK_PASSPHRASE");
}

} // namespace
