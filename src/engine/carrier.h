// Plain low-bit carriers (8- and 16-bit samples) and the two block processors.
#pragma once

#include "base/limits.h"
#include "base/media_io.h"
#include "engine/stream.h"

#include <cstdint>

namespace nimbrook
{

// Hiding: takes the block's samples at the current position from media access
// a batch at a time, lets embed_samples change them chunk by chunk and hands
// each batch back (each chunk, when a chunk may end the run); the stream is
// just past the block afterwards.
void embed_block(int64_t count);
// Extracting: feeds the block's samples to push_bits, one at a time (plain
// samples are read in batches and handed on from memory).
void extract_block(int64_t count);

// No carrier installed; the group kernels on when the processor runs them.
void carrier_reset();

// Installs the plain carrier of width-byte samples (1 or 2, a 16-bit sample's
// bytes in the format's order) that carry up to bits payload bits each: sample_width, density, and the prefix and payload
// embedders of the run's embedding mode (hiding) or the sample reader
// (extracting or info).
void install_plain_carrier(int32_t width, int32_t bits, byte_order order);

// Embedders of 8- and 16-bit samples: the prefix embedders place one bit per
// sample and hand over to the payload embedders of their kind. The lsb and bits
// embedders replace the low bits (embed_replace); the match embedders (embed_match, -m)
// move each sample to the nearest value of its range with those low bits.
void embed_lsb8_prefix(uint8_t *samples, int32_t count);
void embed_lsb16_prefix(uint8_t *samples, int32_t count);
void embed_bits8(uint8_t *samples, int32_t count);
void embed_bits16(uint8_t *samples, int32_t count);
void embed_match8_prefix(uint8_t *samples, int32_t count);
void embed_match16_prefix(uint8_t *samples, int32_t count);
void embed_match8(uint8_t *samples, int32_t count);
void embed_match16(uint8_t *samples, int32_t count);
// The same for 16-bit samples whose most significant byte comes first.
void embed_lsb16_be_prefix(uint8_t *samples, int32_t count);
void embed_bits16_be(uint8_t *samples, int32_t count);
void embed_match16_be_prefix(uint8_t *samples, int32_t count);
void embed_match16_be(uint8_t *samples, int32_t count);

// Feeds count samples held in memory (8- or 16-bit, little-endian) to the bit
// assembler, as count calls of push_bits reading them would.
void push_samples8(const uint8_t *samples, int32_t count);
void push_samples16(const uint8_t *samples, int32_t count);

// Low bits (all of them for bits >= the sample width) of the next 8- or 16-bit
// sample of media_file; the sample is consumed also for bits = 0.
uint32_t read_bits8(int32_t bits);
uint32_t read_bits16(int32_t bits);
uint32_t read_be_bits16(int32_t bits); // a big-endian 16-bit sample

} // namespace nimbrook
