// Payload byte streams: bytes to whitened bits when hiding (take_bits and the
// sources), bits to unwhitened bytes when extracting (push_bits and the sinks).
#pragma once

#include "base/state.h"
#include "engine/whiten.h"

#include <cstdint>

namespace nimbrook
{

// The next n (1..8) whitened bits, least significant first; fetches at most one
// byte from byte_source, and only when the bits held do not suffice.
inline uint32_t take_bits(int32_t n)
{
    if (n > take_count) {
        const uint32_t w = whiten(static_cast<uint8_t>(byte_source()));
        take_buf |= w << take_count;
        take_count += 8;
    }
    const uint32_t result = take_buf & ((1u << n) - 1u);
    take_buf >>= n;
    take_count -= n;
    return result;
}

// Appends the low q bits of v (q = 0..16) to the received bits and hands every
// completed byte, unwhitened, to byte_sink.
inline void push_value(uint32_t v, int32_t q)
{
    push_buf |= v << push_count;
    push_count += q;
    while (push_count >= 8) {
        byte_sink(unwhiten(static_cast<uint8_t>(push_buf & 0xFF)));
        push_buf >>= 8;
        push_count -= 8;
    }
}

// Reads one sample through read_sample with as many bits as spread_next says.
void push_bits();

int32_t prefix_source();
int32_t payload_source();
void prefix_sink(int32_t byte);
void payload_sink(int32_t byte);

// 1 when the next n calls of payload_source can hand out their bytes without
// ending the run (payload_remaining and the payload file both hold them); reads
// the payload ahead as far as needed. n may be at most payload_ahead_max.
int32_t payload_ready(int64_t n);
constexpr int64_t payload_ahead_max = 131072;
// Hands out the next n payload bytes at once, as n calls of payload_source
// would; only after payload_ready(n) said 1.
void payload_take(uint8_t *out, size_t n);
// Writes n extracted (unwhitened) bytes to payload_file, as n calls of
// payload_sink would; the caller has checked them against payload_remaining.
void payload_write(const uint8_t *bytes, size_t n);

// Extracted bytes go straight into payload_file's stream buffer, so that a run
// that ends early has written every byte it extracted: nothing is held here.
void payload_flush();

// Forgets the buffered payload input (after a rewind of payload_file).
void payload_input_reset();

// Empties the payload input buffer (reset_state).
void payload_buffers_reset();

} // namespace nimbrook
