// Payload byte streams: bytes to whitened bits when hiding (take_bits and the
// sources), bits to unwhitened bytes when extracting (push_bits and the sinks).
// The stream's state (take_*, push_*, the sources and sinks, prefix_done,
// payload_remaining) is written only here and in stream.cpp; carriers and the
// palette's dry run use the calls below.
#pragma once

#include "base/limits.h"
#include "base/state.h"
#include "engine/spread.h"
#include "engine/whiten.h"

#include <cstdint>

namespace nimbrook
{

// Mask of the low bits bits of a 32-bit value, for any bits >= 0.
inline uint32_t low_mask(int32_t bits)
{
    return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1u;
}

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

// For carriers that put at most one bit on a sample: the bits of the next
// eight samples, drawn in one take_bits call in the order one by one would.
// *carry has bit k set when sample k carries (the spreader is stepped eight
// times); bit k of the result is the bit sample k carries, 0 where it carries none.
inline uint32_t take_carried8(uint32_t *carry)
{
    int32_t taken = 0;
    const uint32_t c = spread_carry8(&taken);
    *carry = c;
    if (c == 0) return 0;
    uint32_t bits = take_bits(taken);
    uint32_t placed = 0;
    for (int32_t k = 0; k < 8; ++k) {
        const uint32_t on = c >> k & 1u;
        placed |= (bits & on) << k;
        bits >>= on;
    }
    return placed;
}

// No source, no sink, nothing held: the stream before take_start or push_start.
void stream_reset();

// 1 when the payload phase has begun and the next bits whitened bits can be
// drawn without ending the run (the payload is read ahead as far as needed).
int32_t take_ready(int64_t bits);

// The next bits whitened bits (at most 8 * chunk_bytes) in memory for a group
// kernel, when take_ready(bits): the bits take_bits still holds end at bit 16
// of the result, the payload's next bytes follow, and 8 readable bytes lie past
// the last; *pos is set to the first bit. The payload bytes are drawn. nullptr,
// with nothing changed, when they are not ready.
const uint8_t *take_ahead(int64_t bits, int64_t *pos);
// After a kernel used take_ahead's bits up to position pos: the bit buffer as
// take_bits calls of those bits would have left it.
void take_settle(int64_t pos);
// The hiding stream at the start of the prefix of stored_length bytes, the
// bit buffer empty and the whitening chains at their start: the driver calls it
// before the first block, palette preparation again for the real pass after
// its dry run.
void take_start();

// The extracting stream at the start of the prefix: received bytes go to
// prefix_sink.
void push_start();

// Reads one sample through read_sample with as many bits as spread_next says.
void push_bits();

// The payload bits of count samples in memory (8- or 16-bit, little-endian),
// collected by the group kernels and written out as count calls of push_bits
// would; 0, with nothing done, unless the payload phase has begun and every
// byte completed here is one payload_sink would take without ending the run.
int32_t push_groups(const uint8_t *samples, int32_t count, int32_t width);

int32_t prefix_source();
int32_t payload_source();
void prefix_sink(int32_t byte);
void payload_sink(int32_t byte);

} // namespace nimbrook
