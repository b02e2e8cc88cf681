// Preparation of a colour-mapped bitmap: the first block function of such a
// file; it builds the palette scheme, then hands over to the row walker.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbrook
{

// The next_block function open_bmp installs for colour-mapped bitmaps; runs
// once. Hiding: loads the colour table, dry-runs the embedding over all pixels,
// puts the byte stream back to its start, builds partners, parities and
// colours, and writes the colour table (and the colour counts) back; a failed
// write is status 13, before any pixel is touched. Extracting: reads each
// entry's parity from its red byte. Then stores bmp_next_row through
// next_block_slot (bmp_row_walker, which open_bmp sets to bmp_next_row) and
// returns the first row as the walker does.
int64_t palette_prepare();

// The dry run's pending counts back to zero.
void palette_prepare_reset();

// Under -p, after palette_prepare has run for hiding: for each of the 256
// entries the cost of switching a pixel to its partner (the colour
// difference), infinite where the entry cannot switch.
const float *palette_switch_costs();

// One dry-run pixel: counts it for its entry and, when it carries a bit in the
// embedding, takes that bit and counts it too. An index outside the file's
// colour table ends the run (status 7).
void tally_pixel(uint32_t index);

// tally_pixel over n (at most chunk_bytes) pixels in memory, eight at a time
// once the prefix is past; the same counts and bits as one by one, except that
// colours_used and the colour-table check wait for the end of the dry run.
void tally_pixels(const uint8_t *pixels, size_t n);

} // namespace nimbrook
