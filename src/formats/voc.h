// Creative Voice File recogniser and block walker.
#pragma once

#include "base/state.h"

#include <cstdint>

namespace nimbrook
{

// media_file is at offset 1 (the 'C' consumed). Returns 0 when the signature
// does not match; otherwise reports, installs the 8-bit carrier, counts the
// samples of all sound blocks (voc_block_pos back at the first block after it),
// stores voc_next_block in *slot and returns 1. Every other fault ends the run here.
int32_t open_voc(next_block_fn *slot);

// The walk's state back to its start.
void voc_reset();

// Samples in the next sound block (type 1 or 2), stream at its first sample;
// 0 at the terminator or at a block without samples.
int64_t voc_next_block();

} // namespace nimbrook
