// Spreader, length prefix and capacity rule. Owns the spread_* state,
// stored_length, sample_count and density (state.h) and prefix_count, the
// prefix bytes received so far (harness.h).
#include "engine/spread.h"
#include "base/console.h"
#include "base/harness.h"

namespace nimbrook
{

int64_t spread_acc;
int64_t spread_slots;
int64_t spread_base;
int64_t spread_step;
int32_t prefix_count;
int64_t stored_length;
int64_t sample_count;
int32_t density;

void spread_reset()
{
    // One bit per sample until spread_init.
    spread_acc = 0;
    spread_slots = 1;
    spread_base = 1;
    spread_step = 0;
    prefix_count = 0;
    stored_length = 0;
    sample_count = 0;
    density = 1;
}

void spread_init(int32_t n)
{
    const int64_t bits = stored_length * 8;
    spread_slots = sample_count - 8 * int64_t{n};
    if (spread_slots <= 0 || bits < 0) {
        // No sample follows the prefix: nothing to spread, and no divisor of 0.
        spread_slots = 1;
        spread_acc = 0;
        spread_base = 0;
        spread_step = 0;
        return;
    }
    spread_acc = spread_slots >> 1;
    spread_base = bits / spread_slots;
    spread_step = bits % spread_slots;
}

int32_t encode_length_prefix(uint8_t buffer[4])
{
    uint32_t a = static_cast<uint32_t>(stored_length);
    if (a < 64) {
        buffer[0] = static_cast<uint8_t>(a);
        return 1;
    }
    a -= 64;
    buffer[0] = static_cast<uint8_t>(a & 0xFF);
    a >>= 8;
    if (a < 160) {
        buffer[1] = static_cast<uint8_t>(a + 64);
        return 2;
    }
    a -= 160;
    buffer[1] = static_cast<uint8_t>(a & 0xFF);
    a >>= 8;
    if (a < 16) {
        buffer[2] = static_cast<uint8_t>(a + 224);
        return 3;
    }
    a -= 16;
    buffer[2] = static_cast<uint8_t>(a & 0xFF);
    a >>= 8;
    buffer[3] = static_cast<uint8_t>((a + 240) & 0xFF);
    return 4;
}

int32_t decode_prefix_byte(int32_t byte)
{
    stored_length += byte;
    ++prefix_count;
    if (prefix_count == 1 && stored_length >= 64) {
        stored_length = stored_length * 256 - 16320;
        return 0;
    }
    if (prefix_count == 2 && stored_length >= 41024) {
        stored_length = stored_length * 256 - 10461120;
        return 0;
    }
    if (prefix_count == 3 && stored_length >= 1089600) {
        stored_length = stored_length * 256 - 277848000;
        return 0;
    }
    if (stored_length > capacity_for(prefix_count)) {
        hint_no_hidden_data();
        fatal(exit_no_hidden_data, "Error: File seems not to contain hidden data.\n");
    }
    spread_init(prefix_count);
    return 1;
}

int32_t prefix_bits_for(int64_t length)
{
    if (length < 64) return 8;
    if (length < 41024) return 16;
    if (length < 1089600) return 24;
    return 32;
}

int64_t capacity_for(int64_t reserved)
{
    const int64_t bytes = (sample_count - reserved) * density / 8;
    return bytes > max_payload ? max_payload : bytes;
}

int64_t largest_payload()
{
    // The largest length that fits ends a prefix class or is the capacity
    // beside one of the four prefixes: the longest of those that fit.
    const int64_t candidates[] = {
        63, 41023, 1089599, capacity_for(8), capacity_for(16), capacity_for(24), capacity_for(32)};
    int64_t best = -1;
    for (const int64_t length : candidates)
        if (length > best && length <= capacity_for(prefix_bits_for(length))) best = length;
    return best;
}

} // namespace nimbrook
