// The pixel data of a new PNG picture: rows filtered, compressed in slices on
// several threads into one zlib stream, and framed as IDAT chunks.
#pragma once

#include <cstdint>
#include <cstdio>

namespace nimbrook
{

// Fills row with the next picture row as the file stores it (no filter byte).
using png_row_fn = void (*)(uint8_t *row);

// Writes one chunk: length, type, data, CRC. A failed write is status 13.
void png_put_chunk(FILE *out, const char *type, const uint8_t *data, size_t n);

// Pulls rows rows of row_bytes bytes from next_row, in order, filters each
// with the filter that suits it best (pixel_bytes apart for the predictors),
// and writes them to out as IDAT chunks holding one zlib stream. Memory stays
// within a few slices of rows whatever the picture's size. Returns the bytes
// of the chunks written.
int64_t png_put_pixels(FILE *out, int64_t rows, int64_t row_bytes, int32_t pixel_bytes,
                       png_row_fn next_row);

} // namespace nimbrook
