// Creative Voice File recogniser and block walker.
#pragma once

#include "front/state.h"

#include <cstdint>

namespace nimbrook {

// media_file is at offset 1 (the 'C' consumed). Returns 0 when the signature
// does not match; every other fault ends the run here.
int32_t open_voc(next_block_fn *slot);

} // namespace nimbrook
