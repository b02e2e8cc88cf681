// Windows and OS/2 bitmap recogniser and row walker.
#pragma once

#include "base/state.h"

#include <cstdint>

namespace nimbrook
{

// media_file is at offset 1 (the 'B' consumed). Returns 0 when the file is not
// a bitmap this program carries (also when its pixels would begin inside the
// headers); otherwise reports, sets the geometry, installs the carrier, stores
// the first block function in *slot and returns 1. Every other fault ends the
// run here. For colour-mapped images *slot is palette_prepare and
// next_block_slot remembers slot.
int32_t open_bmp(next_block_fn *slot);

// The geometry and the palette hand-over back to their start.
void bmp_reset();

// Bytes in the next pixel row (bmp_row_bytes), stream at its first byte; 0 when
// no row is left. Moves bmp_row_pos by one stride and counts bmp_rows_left down.
int64_t bmp_next_row();

} // namespace nimbrook
