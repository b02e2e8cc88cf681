// Windows and OS/2 bitmap recogniser and row walker.
#pragma once

#include "front/state.h"

#include <cstdint>

namespace nimbrook {

// media_file is at offset 1 (the 'B' consumed). Returns 0 when the file is not
// a bitmap this program carries; every other fault ends the run here.
int32_t open_bmp(next_block_fn *slot);

} // namespace nimbrook
