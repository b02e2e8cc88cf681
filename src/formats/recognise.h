// The carried formats, found by the first byte of their files.
#pragma once

#include "base/state.h"

#include <cstdint>

namespace nimbrook
{

// Reads the media file's first byte and hands the file to the recogniser of
// the format whose files begin with it (formats/recognise.cpp holds the one
// table). Returns 0 when no format begins so or its recogniser declined the
// file (the driver reports status 7); otherwise the recogniser has installed
// the carrier, stored the first block function in *slot and counted
// sample_count. Every other fault of the file ends the run in the recogniser.
int32_t recognise_media(next_block_fn *slot);

} // namespace nimbrook
