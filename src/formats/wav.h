// RIFF WAVE recogniser and block walker.
#pragma once

#include "base/state.h"

#include <cstdint>

namespace nimbrook
{

// media_file is at offset 1 (the 'R' consumed). Returns 0 when the file is not
// RIFF WAVE; otherwise reports, installs the carrier, counts the samples of all
// "data" chunks, stores wav_next_block in *slot and returns 1. Every other fault
// ends the run here.
int32_t open_wav(next_block_fn *slot);

// The walk's state back to its start.
void wav_reset();

// Samples in the next "data" chunk, stream at its first sample; 0 at the end.
int64_t wav_next_block();

} // namespace nimbrook
