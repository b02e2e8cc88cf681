// Carrier of 8-bit colour-mapped bitmaps: a pixel carries the parity of its
// palette entry and is switched to the entry's partner to change it.
#pragma once

#include <cstdint>

namespace nimbrook
{

// Prefix phase: one bit per pixel; at the pixel that takes the last prefix bit
// it installs embed_palette in embed_samples and hands it the rest of the chunk.
void embed_palette_prefix(uint8_t *pixels, int32_t count);
// Payload phase: one bit on each pixel for which spread_next is not 0.
void embed_palette(uint8_t *pixels, int32_t count);
// The whitened payload bits that the next count (at most chunk_bytes) pixels
// carry, when the group kernels can place them: the spreader gives at most one
// bit per pixel, the payload phase has begun and every byte needed is at hand.
// Then the bytes are drawn from the payload, *pos is set to the first bit and
// the buffer returned; otherwise nothing changes and the result is nullptr.
const uint8_t *index_bits_ahead(int32_t count, int64_t *pos);
// After a kernel used the bits up to pos: what take_bits would hold now.
void index_bits_done(int64_t pos);

// Reads one pixel of media_file; its entry's parity when bits is not 0, else 0.
// Pixels are read a row at a time: each call takes the next pixel of the row
// that bmp_next_row last positioned the stream at.
uint32_t read_palette_bit(int32_t bits);
// Extracting: every entry's parity as the block processor's sample_map, so
// that pixels are read a chunk at a time through the table.
void install_parity_map();
// Forgets the reader's buffered row.
void palette_reader_reset();

} // namespace nimbrook
