// The bitmap recogniser in process: the geometry it sets, the carrier and the
// first block function it installs, and where the row walk puts the stream.
#include "base/media_io.h"
#include "base/state.h"
#include "engine/carrier.h"
#include "formats/bmp.h"
#include "formats/palette/palette_carrier.h"
#include "formats/palette/prepare.h"
#include "support/bmp_builder.h"
#include "support/cli.h"

#include <cstdio>
#include <gtest/gtest.h>

using namespace nimbrook;
using namespace nimbrook_test;

namespace
{

// Opens data as the media file, reads the 'B' and recognises it.
void recognise(const bytes &data, int32_t hide, next_block_fn *slot)
{
    // The reset comes first so that it cannot undo the mode and media globals set below it.
    reset_state();
    verbosity = 0;
    hide_mode = hide;
    const std::string path = temp_dir() + "/geometry.bmp";
    write_file(path, data);
    // Neither mode creates or truncates the file, so it has to be written before this open. Hiding
    // needs write access as well, extraction only reads.
    media_file = std::fopen(path.c_str(), hide ? "r+b" : "rb");
    media_size = static_cast<int64_t>(data.size());
    media_io_reset();
    // Reading the 'B' here leaves the stream at the second byte, which is where open_bmp takes
    // over. A failed ASSERT returns from this helper only, and GoogleTest allows it only in a
    // function returning void.
    ASSERT_EQ(read_u8(), uint32_t{'B'});
    ASSERT_EQ(open_bmp(slot), 1);
}

// Must follow each recognise, which overwrites media_file without closing the previous one.
void close_media()
{
    std::fclose(media_file);
    media_file = nullptr;
}

// A negative height asks for a top-down bitmap. The defaults suit 24-bit shapes, whose rows below
// expect 0 palette entries whatever entries says.
bmp_shape shape_of(uint32_t header_size, int32_t width, int32_t height, uint32_t bits,
                   bmp_palette palette = bmp_palette::none, int32_t entries = 256)
{
    bmp_shape s;
    s.header_size = header_size;
    s.width = width;
    s.height = height;
    s.bits = bits;
    s.palette = palette;
    s.entries = entries;
    return s;
}

} // namespace

// Each shape is recognised once per direction. The geometry must come out the same both times;
// only the embedder or reader checked at the end depends on hide.
TEST(BmpGeometry, RowsStrideCountAndCarrier)
{
    struct row {
        const char *name;
        bmp_shape shape;
        // The stride is row_bytes rounded up to a multiple of 4, so 3 pixels of 24 bits take 9
        // bytes in a stride of 12. The row count is the height without its sign: -7 gives 7.
        int64_t row_bytes, stride, rows;
        int32_t density, entries;
        // True for 24 bits and for a full grey ramp of 256 entries. A ramp cut at 255 entries
        // already goes to the palette carrier, with density 1 instead of 2.
        bool plain; // plain low-bit carrier (else the palette carrier)
    };
    const row rows[] = {
        {"24 bits, 3 wide: 3 pad bytes", shape_of(40, 3, 2, 24), 9, 12, 2, 2, 0, true},
        {"24 bits, 4 wide: no padding", shape_of(40, 4, 3, 24), 12, 12, 3, 2, 0, true},
        {"24 bits, 1 wide", shape_of(40, 1, 5, 24), 3, 4, 5, 2, 0, true},
        {"24 bits, 100 by 50", shape_of(40, 100, 50, 24), 300, 300, 50, 2, 0, true},
        {"24 bits, top-down", shape_of(40, 5, -7, 24), 15, 16, 7, 2, 0, true},
        {"24 bits, OS/2 1.x", shape_of(12, 6, 2, 24), 18, 20, 2, 2, 0, true},
        {"24 bits, OS/2 2.x", shape_of(64, 2, 2, 24), 6, 8, 2, 2, 0, true},
        {"8 bits, 5 wide, grey", shape_of(40, 5, 3, 8, bmp_palette::grey), 5, 8, 3, 2, 256, true},
        {"8 bits, grey, top-down", shape_of(40, 6, -2, 8, bmp_palette::grey), 6, 8, 2, 2, 256,
         true},
        {"8 bits, OS/2 1.x grey", shape_of(12, 7, 2, 8, bmp_palette::grey), 7, 8, 2, 2, 256, true},
        {"8 bits, colour", shape_of(40, 5, 3, 8, bmp_palette::colour), 5, 8, 3, 1, 256, false},
        {"8 bits, 16-entry table", shape_of(40, 4, 4, 8, bmp_palette::colour, 16), 4, 4, 4, 1, 16,
         false},
        {"8 bits, grey ramp cut at 255", shape_of(40, 4, 4, 8, bmp_palette::grey, 255), 4, 4, 4, 1,
         255, false},
        {"8 bits, no table", shape_of(40, 4, 4, 8, bmp_palette::colour, 0), 4, 4, 4, 1, 0, false},
    };
    for (const row &r : rows) {
        for (const int32_t hide : {0, 1}) {
            SCOPED_TRACE(std::string(r.name) + (hide ? ", hiding" : ", extracting"));
            const bmp_file f = build_bmp(r.shape);
            // Starts out null, so that a function found in it later was put there by the
            // recogniser.
            next_block_fn slot = nullptr;
            recognise(f.data, hide, &slot);
            EXPECT_EQ(bmp_header_size, static_cast<int32_t>(r.shape.header_size));
            EXPECT_EQ(bmp_row_bytes, r.row_bytes);
            EXPECT_EQ(bmp_row_stride, r.stride);
            EXPECT_EQ(bmp_rows_left, r.rows);
            EXPECT_EQ(bmp_row_pos, static_cast<int64_t>(f.pixel_offset));
            // The palette follows the 14-byte file header and the info header: offset 54 for a
            // 40-byte header, 26 for a 12-byte one.
            EXPECT_EQ(bmp_palette_pos, 14 + static_cast<int64_t>(r.shape.header_size));
            EXPECT_EQ(bmp_palette_entries, r.entries);
            // Padding bytes are not samples: the 3 by 2 bitmap of 24 bits has 9 * 2 = 18, not 24.
            EXPECT_EQ(sample_count, r.row_bytes * r.rows);
            EXPECT_EQ(sample_width, 1);
            EXPECT_EQ(density, r.density);
            if (r.plain) {
                EXPECT_EQ(slot, &bmp_next_row);
                EXPECT_EQ(next_block_slot, nullptr);
                if (hide) {
                    EXPECT_EQ(embed_samples, &embed_lsb8_prefix);
                } else {
                    EXPECT_EQ(read_sample, &read_bits8);
                }
            } else {
                EXPECT_EQ(slot, &palette_prepare);
                // The palette carrier keeps the address of the caller's own slot, not a copy of
                // its value.
                EXPECT_EQ(next_block_slot, &slot);
                if (hide) {
                    EXPECT_EQ(embed_samples, &embed_palette_prefix);
                } else {
                    EXPECT_EQ(read_sample, &read_palette_bit);
                }
            }
            close_media();
        }
    }
}

TEST(BmpGeometry, RowWalkInFileOrder)
{
    // Both signs expect the same offsets, since rows are visited as they lie in the file, not as
    // they are displayed.
    for (const int32_t height : {3, -3}) {
        SCOPED_TRACE(height);
        const bmp_file f = build_bmp(shape_of(40, 5, height, 24));
        next_block_fn slot = nullptr;
        recognise(f.data, 1, &slot);
        for (int64_t i = 0; i < 3; ++i) {
            // Five pixels give 15 bytes in a stride of 16. Nothing is read between the calls, so
            // the walk itself has to place the stream at offsets 0, 16 and 32 from the pixels.
            EXPECT_EQ(slot(), 15);
            EXPECT_EQ(media_tell(), static_cast<int64_t>(f.pixel_offset) + i * 16);
        }
        EXPECT_EQ(slot(), 0);
        // Asking again after the end must give 0 again.
        EXPECT_EQ(slot(), 0);
        close_media();
    }
}

TEST(BmpGeometry, GreyTestReadsTheRampAndNothingAfterABreak)
{
    // A grey ramp broken in the red byte of entry k: the test stops right
    // after that byte.
    for (const int k : {1, 100, 255}) {
        SCOPED_TRACE(k);
        bmp_file f = build_bmp(shape_of(40, 4, 1, 8, bmp_palette::grey));
        // Headers take 14 + 40 = 54 bytes and an entry takes 4, stored blue, green, red, reserved.
        // For k = 100 the byte changed is 54 + 400 + 2 = 456.
        f.data[54 + 4 * k + 2] ^= 1; // the red byte of entry k
        next_block_fn slot = nullptr;
        recognise(f.data, 0, &slot);
        // The position shows how much was read: 457 for k = 100. For k = 255 it is 1077, one byte
        // short of the table's end at 1078, as the reserved byte stays unread.
        EXPECT_EQ(media_tell(), 54 + 4 * k + 3);
        EXPECT_EQ(density, 1);
        close_media();
    }
}
