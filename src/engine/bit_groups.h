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
// The same bits, matched: each sample moves to the nearest value of its range
// with those low bits (match_value), a tie taking its coin from random_take in
// sample order as the sample-by-sample loop does (count at most
// group_match_max).
int64_t deposit_match_groups(uint8_t *samples, int32_t count, int32_t width, const uint8_t *stream,
                             int64_t pos);

// Collects the carried low bits of count samples, as many per sample as the
// spreader says (stepping spread_acc), behind the held_count bits (< 8) of
// *held; every completed byte goes to out, which has room for 8 bytes more than
// the bytes completed. Leaves the rest in *held and *held_count and returns
// the number of bytes stored.
int32_t gather_groups(const uint8_t *samples, int32_t count, int32_t width, uint8_t *out,
                      uint64_t *held, int32_t *held_count);

} // namespace nimbrook
