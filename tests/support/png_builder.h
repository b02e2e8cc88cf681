// PNG pictures for the tests: chunks from their fields, pictures from their
// rows, seeded pictures of every carried kind, and a plain decoder that gives
// a written picture's chunks and rows back for comparison.
#pragma once

#include "support/bytes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nimbrook_test
{

// One chunk: big-endian length, type, data, CRC.
bytes png_chunk(const std::string &type, const bytes &data);
// The 13 bytes of IHDR.
bytes png_ihdr_data(uint32_t width, uint32_t height, int depth, int colour, int interlace = 0);
// The signature and the chunks one after another.
bytes png_file(const std::vector<bytes> &chunks);

// Samples a pixel (alpha included) of a colour type.
int png_channels(int colour);
// Bytes of one row of a picture at 8 or 16 bits (no filter byte).
size_t png_row_bytes(uint32_t width, int depth, int colour);

struct png_picture {
    uint32_t width = 0;
    uint32_t height = 0;
    int depth = 8;
    int colour = 2;
    bytes rows; // height rows of png_row_bytes, big-endian 16-bit samples
    bytes plte; // colour-mapped: 3 bytes an entry
};

// The zlib stream of the rows, each with filter byte 0.
bytes png_pixel_stream(const png_picture &p);
// IHDR, the chunks in before, PLTE (when it has one), one IDAT, the chunks
// in after, IEND.
bytes build_png(const png_picture &p, const std::vector<bytes> &before = {},
                const std::vector<bytes> &after = {});
// Seeded pixels of the kind; with alpha, every seventh pixel is transparent;
// colour-mapped pictures get a palette of 40 colours.
png_picture make_png_picture(int colour, int depth, uint32_t width, uint32_t height, uint32_t seed);

struct png_chunk_view {
    std::string type;
    bytes data;
};
struct png_decoded {
    bool ok = false; // every CRC right, the pixel data whole
    std::vector<png_chunk_view> chunks;
    png_picture picture;
};
// The chunks of file, and its rows unfiltered (non-interlaced files).
png_decoded decode_png(const bytes &file);
// The chunks a changed picture must keep: each chunk's type and data in order,
// but a run of IDAT chunks as one IDAT without data (a writer may cut the
// pixel data anew) and PLTE without data (the colour-mapped scheme rewrites it).
std::vector<png_chunk_view> png_kept_chunks(const png_decoded &d);
bool operator==(const png_chunk_view &a, const png_chunk_view &b);

// The carrying samples in carrier order, as the layout of PNG pictures in
// docs/format.md sets them out (16-bit samples as numbers), and the samples'
// bits of payload at most.
std::vector<uint32_t> png_carrying_samples(const png_picture &p);
int png_density(const png_picture &p);

} // namespace nimbrook_test
