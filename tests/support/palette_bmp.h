// Colour-mapped 8-bit bitmaps for the palette tests, built from their fields,
// and what a test needs to check a file after hiding: where the colour table,
// the counts and the pixels lie, and which bit each pixel must carry.
#pragma once

#include "support/bytes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nimbrook_test
{

struct palette_bmp_shape {
    uint32_t header_size = 40; // 12, 40 or 64
    int32_t width = 64;
    int32_t height = 48;     // negative: rows stored top-down
    int32_t entries = 256;   // colour-table entries in the file, 0..256
    int32_t colours = 256;   // how many indexes the pixels show
    int32_t first_index = 0; // they are first_index + k * index_step, k < colours
    int32_t index_step = 1;
    uint8_t fourth_byte = 0x5A; // of every 4-byte entry
    uint32_t seed = 7;
};

struct palette_bmp {
    bytes data;
    uint32_t header_size = 40;
    size_t table_pos = 0;   // 14 + header size
    size_t entry_bytes = 4; // 3 with the 12-byte header
    size_t entries = 0;
    size_t pixel_pos = 0;
    size_t row_bytes = 0;
    size_t stride = 0;
    size_t rows = 0;
};

// A file with a smooth palette (neighbouring entries have near colours) and
// pixels that show each chosen index about equally often; padding bytes 0xA5.
palette_bmp build_palette_bmp(const palette_bmp_shape &shape);

// Geometry of a file written elsewhere (ImageMagick), read from its headers.
palette_bmp describe_palette_bmp(const bytes &data);

// The pixel bytes of data in walk order (rows in file order, padding left out).
bytes pixels_of(const palette_bmp &layout, const bytes &data);
// Red byte of colour-table entry e of data.
uint8_t red_of(const palette_bmp &layout, const bytes &data, size_t e);

// For a carrier of pixel_count samples and this payload: the bit each pixel
// must carry after hiding (0 or 1), or -1 for a pixel that carries none.
// Worked out with the program's own bit stream, spreader and whitening.
std::vector<int8_t> carried_pattern(const bytes &payload, int64_t pixel_count);

} // namespace nimbrook_test
