// Matching: a sample that must carry q given low bits takes, of the values in
// its range that end in those bits, the one nearest to its old value, so that
// it moves by at most 2^(q-1) and as often up as down. The candidates are
// up = old + d and down = up - 2^q, with d = (bits - old) mod 2^q: d = 0 leaves
// the sample as it is, a smaller d goes up, a larger one down, and d = 2^(q-1)
// (both as near) goes up or down by a coin; where one candidate leaves the
// range the other is taken. Coins are drawn for ties alone, one each, in
// sample order, so the group kernels and the sample loops draw the same ones.
#pragma once

#include "base/random.h"

#include <cstdint>

namespace nimbrook
{

// Ranges of the samples: unsigned bytes, and two's complement 16-bit values.
constexpr int32_t match_low8 = 0;
constexpr int32_t match_high8 = 255;
constexpr int32_t match_low16 = -32768;
constexpr int32_t match_high16 = 32767;

// The value in low..high nearest to old whose low q bits (0 to 4) are those
// of bits; a tie draws a coin and goes up on 1, down on 0.
inline int32_t match_value(int32_t old, uint32_t bits, int32_t q, int32_t low, int32_t high)
{
    const int32_t full = int32_t{1} << q;
    const int32_t d = (static_cast<int32_t>(bits) - old) & (full - 1);
    const int32_t half = full >> 1;
    const int32_t up = old + d;
    const int32_t down = up - full;
    int32_t go_down = d > half || (d == half && d != 0 && random_take(1) == 0);
    if (go_down && down < low)
        go_down = 0;
    else if (!go_down && up > high)
        go_down = 1;
    return go_down ? down : up;
}

// Matches one sample in memory (width 1: a byte; 2: little-endian 16 bits) to
// the q low bits of bits.
inline void match_sample(uint8_t *sample, int32_t width, uint32_t bits, int32_t q)
{
    if (width == 1) {
        sample[0] = static_cast<uint8_t>(match_value(sample[0], bits, q, match_low8, match_high8));
        return;
    }
    const int32_t old = static_cast<int16_t>(sample[0] | sample[1] << 8);
    const int32_t v = match_value(old, bits, q, match_low16, match_high16);
    sample[0] = static_cast<uint8_t>(v);
    sample[1] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> 8);
}

// The same for a big-endian 16-bit sample (a byte is a byte).
inline void match_sample_be(uint8_t *sample, int32_t width, uint32_t bits, int32_t q)
{
    if (width == 1) {
        match_sample(sample, width, bits, q);
        return;
    }
    const int32_t old = static_cast<int16_t>(sample[0] << 8 | sample[1]);
    const int32_t v = match_value(old, bits, q, match_low16, match_high16);
    sample[0] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> 8);
    sample[1] = static_cast<uint8_t>(v);
}

} // namespace nimbrook
