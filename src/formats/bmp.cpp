// Windows and OS/2 bitmaps: header checks and reports, the choice between the
// plain and the colour-mapped carrier, and the walk over the pixel rows. Owns
// the bmp_* geometry, the colour-table position, next_block_slot and
// bmp_row_walker (state.h: palette preparation reads them); no statics.
#include "formats/bmp.h"
#include "base/console.h"
#include "base/limits.h"
#include "base/media_io.h"
#include "engine/carrier.h"
#include "formats/palette/palette_carrier.h"

#include <cstdint>

namespace nimbrook
{

int32_t bmp_header_size;
int64_t bmp_row_bytes;
int64_t bmp_rows_left;
int64_t bmp_row_pos;
int64_t bmp_row_stride;
int64_t bmp_palette_pos;
int32_t bmp_palette_entries;
next_block_fn *next_block_slot;
next_block_fn bmp_row_walker;

void bmp_reset()
{
    bmp_header_size = 0;
    bmp_row_bytes = 0;
    bmp_rows_left = 0;
    bmp_row_pos = 0;
    bmp_row_stride = 0;
    bmp_palette_pos = 0;
    bmp_palette_entries = 0;
    next_block_slot = nullptr;
    bmp_row_walker = nullptr;
}

// Pixels per metre to dots per inch, rounded half up.
static long bmp_dpi(uint32_t per_metre)
{
    return static_cast<long>((int64_t{per_metre} * 127 + 2500) / 5000);
}

static const char *bmp_format_name(uint32_t header_size)
{
    if (header_size == 12) return "OS/2 1";
    if (header_size == 40) return "Windows 3";
    return "OS/2 2";
}

// The middle of the format line: the depth and the start of its colour count.
static void bmp_report_depth(uint32_t bits)
{
    switch (bits) {
    case 1: report("monochrome (2"); break;
    case 4: report("VGA (16"); break;
    case 8: report("SVGA or greyscale (256"); break;
    case 16: report("High Color (65536"); break;
    case 24: report("True Color (16.7 Mio"); break;
    default: report("unknown color depth (? = 2 ^ %i", static_cast<int>(bits));
    }
}

// The fix for a compressed bitmap, naming its compression field.
static void bmp_hint_compression(uint32_t compression)
{
    const char *name = compression == 1   ? "RLE8"
                       : compression == 2 ? "RLE4"
                       : compression == 3 ? "bit fields"
                                          : nullptr;
    if (name != nullptr)
        hint("Bitmap pixels are stored compressed (%s). Convert it: "
             "convert in.bmp -compress none BMP3:out.bmp\n",
             name);
    else
        hint("Bitmap pixels are stored compressed (method %u). Convert it: "
             "convert in.bmp -compress none BMP3:out.bmp\n",
             static_cast<unsigned>(compression));
}

// 1 when the colour table holds 256 entries and entry i is grey level i in all
// three colour bytes; stops reading at the first byte that breaks the ramp.
// A shorter table is never the full ramp and is not read.
static int32_t bmp_is_grey_palette()
{
    if (bmp_palette_entries < 256) return 0;
    if (media_seek(bmp_palette_pos) != 0) fail_eof();
    for (uint32_t i = 0; i < 256; ++i) {
        for (int32_t c = 0; c < 3; ++c)
            if (read_u8() != i) return 0;
        if (bmp_header_size != 12) read_u8(); // the reserved byte plays no part
    }
    return 1;
}

// Hands out the next row: stream at its first byte, bmp_row_pos one stride on.
int64_t bmp_next_row()
{
    if (bmp_rows_left == 0) return 0;
    --bmp_rows_left;
    if (media_seek(bmp_row_pos) != 0) fail_eof();
    bmp_row_pos += bmp_row_stride;
    return bmp_row_bytes;
}

// File header:
//   0  2  "BM"          (the driver consumed the 'B')
//   2  4  file size     not read
//   6  4  reserved      not read
//  10  4  pixel offset  first row
// Info header at 14, laid out by its size:
//            12 bytes     40 or 64 bytes
//   size     14 (4)       14 (4)
//   width    18 (2)       18 (4, signed)
//   height   20 (2)       22 (4, signed; negative for rows stored top-down)
//   planes   22 (2)       26 (2)
//   bits     24 (2)       28 (2)
//   compr.   -            30 (4)
//   image    -            34 (4)   reported only
//   x, y res -            38, 42   pixels per metre, reported in dpi
//   colours  -            46, 50   used / important, rewritten by the palette scheme
// The colour table follows the info header (3-byte entries after a 12-byte
// header, 4-byte ones otherwise) and ends where the pixels begin.
int32_t open_bmp(next_block_fn *slot)
{
    const uint32_t second = read_u8();
    if (second == 'A') {
        detail("Hint: File is probably an OS/2 bitmap ARRAY. Convert to normal bitmap!\n");
        return 0;
    }
    if (second != 'M') return 0;
    if (media_seek(10) != 0) return 0;
    const int64_t pixel_pos = read_u32();
    const uint32_t header_size = read_u32();
    if (header_size == 108 || header_size == 124)
        hint("Bitmap info header has %u bytes (version %c), not 12, 40 or 64. Convert it: "
             "convert in.bmp BMP3:out.bmp\n",
             static_cast<unsigned>(header_size), header_size == 108 ? '4' : '5');
    if (header_size != 12 && header_size != 40 && header_size != 64) return 0;
    bmp_header_size = static_cast<int32_t>(header_size);

    int64_t width = 0;
    int64_t height = 0;
    if (header_size == 12) {
        width = read_u16();
        height = read_u16();
    } else {
        width = static_cast<int32_t>(read_u32());
        height = static_cast<int32_t>(read_u32());
    }
    const uint32_t planes = read_u16();
    const uint32_t bits = read_u16();

    report("Bitmap format <%s.x> detected, ", bmp_format_name(header_size));
    bmp_report_depth(bits);
    report(" colors).\n");
    detail("Bitmap size %li x %li pixels.\n", static_cast<long>(width), static_cast<long>(height));
    if (header_size > 12) {
        const uint32_t compression = read_u32();
        if (compression != 0) {
            bmp_hint_compression(compression);
            fatal(exit_bmp_compressed,
                  "Error (BMP): Bitmap is (RLE-)compressed - not supported.\n");
        }
        if (details_shown()) {
            const uint32_t image_size = read_u32();
            detail("Actual size of bitmap data: %li Bytes.\n", static_cast<long>(image_size));
            const uint32_t x_res = read_u32();
            detail("Bitmap resolution: %li dpi horizontal ", bmp_dpi(x_res));
            const uint32_t y_res = read_u32();
            detail("and %li dpi vertical.\n", bmp_dpi(y_res));
        }
    }

    // A negative width, and a height whose size cannot be told, are no picture either.
    if (width <= 0 || height == 0 || height == INT32_MIN)
        fatal(exit_bmp_no_picture, "Error (BMP): No picture ?!?\n");
    if (planes != 1)
        fatal(exit_bmp_planes, "Error (BMP): Pixels divided into more than one plane.\n");
    if (bits == 24)
        bmp_row_bytes = 3 * width;
    else if (bits == 8)
        bmp_row_bytes = width;
    else {
        hint("Bitmap has %u bits per pixel; only 8 and 24 are carried. Convert it: "
             "convert in.bmp -type TrueColor BMP3:out.bmp\n",
             static_cast<unsigned>(bits));
        fatal(exit_bmp_depth, "Error (BMP): Color depth not suited for steganography.\n");
    }

    // Pixels that begin inside the headers would have the headers carry data.
    bmp_palette_pos = 14 + int64_t{header_size};
    if (pixel_pos < bmp_palette_pos) return 0;

    // A top-down bitmap is carried like any other: its rows in file order.
    bmp_rows_left = height < 0 ? -height : height;
    bmp_row_pos = pixel_pos;
    bmp_row_stride = (bmp_row_bytes + 3) & ~int64_t{3};
    // End of the last row's data; its padding need not be there.
    const int64_t room = bmp_max_end - pixel_pos - bmp_row_bytes;
    if (room < 0 || bmp_rows_left - 1 > room / bmp_row_stride) fail_eof();
    const int64_t pixel_end = pixel_pos + (bmp_rows_left - 1) * bmp_row_stride + bmp_row_bytes;
    // Before hiding (and for the capacity report) every row must lie inside the
    // file, so that no row is written before a missing one is found.
    if ((hide_mode == 1 || info_mode()) && pixel_end > media_size) fail_eof();

    bmp_palette_entries = 0;
    if (bits == 8) {
        const int64_t entry_bytes = header_size == 12 ? 3 : 4;
        const int64_t entries = (pixel_pos - bmp_palette_pos) / entry_bytes;
        bmp_palette_entries = static_cast<int32_t>(entries < 256 ? entries : 256);
    }

    carrier_width = static_cast<int32_t>(width);
    carrier_channels = bits == 24 ? 3 : 1;
    if (bits == 24 || bmp_is_grey_palette()) {
        install_plain_carrier(1, 2, little_endian);
        *slot = bmp_next_row;
    } else {
        carrier_mapped = 1;
        install_palette_carrier(slot, bmp_next_row);
    }
    sample_count = bmp_row_bytes * bmp_rows_left;
    return 1;
}

} // namespace nimbrook
