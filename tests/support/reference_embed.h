// A slow, literal model of how hidden data lies in a carrier: length prefix,
// whitening chain, least-significant-first bits, one bit per prefix sample and
// the spreader's quotients (with a real division) after it. The program's tuned
// engine must place every bit exactly where this model does.
#pragma once

#include <cstdint>
#include <vector>

namespace nimbrook_test
{

// The prefix bytes of a payload of length bytes, first byte (the one that
// tells the prefix's length) first.
std::vector<uint8_t> reference_prefix(int64_t length);

// The whitened bytes of plain, chained from the start value.
std::vector<uint8_t> reference_whiten(const std::vector<uint8_t> &plain);

// Hides payload in samples (values of 8 or 16 bits) with the given density:
// returns the changed samples. A carrier too small for the prefix takes as
// many prefix bits as it has samples.
std::vector<uint32_t> reference_embed(const std::vector<uint32_t> &samples, int32_t density,
                                      const std::vector<uint8_t> &payload);

} // namespace nimbrook_test
