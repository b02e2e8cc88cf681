// Carrier of 8-bit colour-mapped bitmaps: a pixel carries the parity of its
// palette entry and is switched to the entry's partner to change it.
#pragma once

#include "base/state.h"

#include <cstdint>

namespace nimbrook
{

// Installs the colour-mapped carrier: 8-bit samples that carry one bit at most
// (sample_width, density), the palette embedders (hiding) or the parity reader
// (extracting or info), and palette_prepare as the first block function in
// *slot; once the scheme is built it stores walker there (next_block_slot,
// bmp_row_walker) and goes on with it. The caller has set the bmp_* geometry.
void install_palette_carrier(next_block_fn *slot, next_block_fn walker);

// Prefix phase: one bit per pixel; at the pixel that takes the last prefix bit
// it installs embed_palette in embed_samples and hands it the rest of the chunk.
void embed_palette_prefix(uint8_t *pixels, int32_t count);
// Payload phase: one bit on each pixel for which spread_next is not 0.
void embed_palette(uint8_t *pixels, int32_t count);

// The reader's row emptied, as at the start of a run.
void palette_reader_reset();

// Reads one pixel of media_file; its entry's parity when bits is not 0, else 0.
// Pixels are read a row at a time: each call takes the next pixel of the row
// that bmp_next_row last positioned the stream at.
uint32_t read_palette_bit(int32_t bits);
// Extracting: every entry's parity as the block processor's sample_map, so
// that pixels are read a chunk at a time through the table.
void install_parity_map();

} // namespace nimbrook
