// Spreading of payload bits over the samples after the length prefix, the
// prefix encoding, and the capacity rule.
#pragma once

#include "base/limits.h"
#include "base/state.h"

#include <cstdint>

namespace nimbrook
{

// The spreader at one bit per sample, no prefix received, no carrier counted.
void spread_reset();

// Sets the spreader up for the samples after an n-byte prefix (n = 1..4):
// stored_length * 8 bits over sample_count - 8n slots, accumulator at half.
// A carrier with no slot left gets a spreader that hands out 0 bits forever.
void spread_init(int32_t n);

// One step of the spreader on the remainder acc: the payload bits the next
// sample carries, the quotient of (acc + payload bits) / spread_slots, with acc
// left at the remainder. The quotient is always the floor or the ceiling of
// bits / slots, so a compare replaces the division. Kernels that keep the
// remainder in a register step it here too.
inline int32_t spread_advance(int64_t &acc)
{
    acc += spread_step;
    int64_t q = spread_base;
    if (acc >= spread_slots) {
        acc -= spread_slots;
        ++q;
    }
    return static_cast<int32_t>(q);
}

// Payload bits the next sample carries, stepping spread_acc.
inline int32_t spread_next()
{
    return spread_advance(spread_acc);
}

// Payload bits that the next count samples carry, from the spreader's state
// without stepping it.
inline int64_t spread_bits_ahead(int64_t count)
{
    return count * spread_base + (spread_acc + count * spread_step) / spread_slots;
}

// For carriers that put one bit on a sample: which of the next eight samples
// carry (bit k for sample k, stepping the spreader eight times), and in
// *taken how many do.
inline uint32_t spread_carry8(int32_t *taken)
{
    uint32_t carry = 0;
    int32_t count = 0;
    for (int32_t k = 0; k < 8; ++k) {
        const uint32_t c = spread_next() != 0;
        carry |= c << k;
        count += static_cast<int32_t>(c);
    }
    *taken = count;
    return carry;
}

// Encodes stored_length into buffer (least significant prefix byte at 0) and
// returns the number of prefix bytes, 1 to 4.
int32_t encode_length_prefix(uint8_t buffer[4]);

// One received prefix byte: builds up stored_length. Returns 1 once the prefix
// is complete and plausible, after calling spread_init; 0 while more bytes are needed. An implausible length ends the
// run with status 9.
int32_t decode_prefix_byte(int32_t byte);

// Samples the prefix of a payload of length bytes occupies: 8, 16, 24 or 32.
int32_t prefix_bits_for(int64_t length);

// Payload bytes that fit when reserved samples are set aside:
// ((sample_count - reserved) * density) / 8, truncated toward zero (so -1 for a
// carrier far too small), never above max_payload.
int64_t capacity_for(int64_t reserved);

// The longest stored length that the carrier takes with its own prefix
// (length <= capacity_for(prefix_bits_for(length))), -1 when not even an empty
// one fits. Every shorter length fits too.
int64_t largest_payload();

} // namespace nimbrook
