// Group kernels of the payload phase: eight samples at a time, the spreader's
// bit counts for all eight from one comparison, and the bits placed into or
// collected from the samples' low bits with one deposit or gather per word.
#pragma once

#include "base/cpu.h"
#include "base/limits.h"

#include <cstdint>

namespace nimbrook
{

// Replaces the low bits of count samples (width 1 or 2, little-endian) with the
// next bits of stream, starting at bit position pos, as many per sample as the
// spreader says; steps spread_acc as count calls of spread_next would. stream
// has 8 readable bytes past the last bit used. Returns the position after the
// last bit placed.
int64_t deposit_groups(uint8_t *samples, int32_t count, int32_t width, const uint8_t *stream,
                       int64_t pos);

// Collects the carried low bits of count samples, as many per sample as the
// spreader says (stepping spread_acc), behind the held_count bits (< 8) of
// *held; every completed byte goes to out, which has room for 8 bytes more than
// the bytes completed. Leaves the rest in *held and *held_count and returns
// the number of bytes stored.
int32_t gather_groups(const uint8_t *samples, int32_t count, int32_t width, uint8_t *out,
                      uint64_t *held, int32_t *held_count);

// Kernels of carriers whose samples are table indices with at most one bit
// each (spread_base 0, or 1 with spread_step 0, and at most group_max_slots
// slots): the spreader decides which samples carry, and the bits come from
// stream at bit position pos (8 readable bytes past the last bit used). Both
// step spread_acc as count calls of spread_next would and return the position
// after the last bit used.
//
// Dry run: for each of count samples s adds 1 to counts[t][row * 256 + s],
// where row is 0 for a sample that carries no bit and 1 + its bit for one that
// carries, and t is the sample's place in its group of eight (the count % 8
// samples at the end go to table 0).
int64_t tally_index_groups(const uint8_t *samples, int32_t count, const uint8_t *stream,
                           int64_t pos, uint16_t (*counts)[3 * 256]);

// Real pass: replaces each of count samples s by table[0][s] when it carries
// no bit, by table[1 + bit][s] when it carries one.
int64_t switch_index_groups(uint8_t *samples, int32_t count, const uint8_t *stream, int64_t pos,
                            const uint8_t (*table)[256]);

} // namespace nimbrook
