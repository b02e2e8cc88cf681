// take_bits/push_bits state, the prefix and payload sources and sinks, and the
// payload stream's own buffers. Owns take_*, push_*, byte_source, byte_sink,
// prefix_left, prefix_done and payload_remaining.
#include "engine/stream.h"
#include "engine/spread.h"
#include "front/console.h"

#include <cstdio>

namespace nimbrook {

uint32_t take_buf;
int32_t take_count;
uint32_t push_buf;
int32_t push_count;
byte_source_fn byte_source;
byte_sink_fn byte_sink;
int32_t prefix_left;
int32_t prefix_done;
int64_t payload_remaining;

// Payload bytes move through these buffers, so that a sample costs no stream call.
static uint8_t payload_in[65536];
static size_t payload_in_pos; // next byte of payload_in to hand out
static size_t payload_in_len; // valid bytes in payload_in
static uint8_t payload_out[65536];
static size_t payload_out_len; // bytes of payload_out not yet written

void push_bits()
{
    int32_t q = spread_next();
    // A sample has at most 16 bits; a longer request (a forged length) reads them all.
    if (q > 16) q = 16;
    if (q < 0) q = 0;
    push_value(read_sample(q), q);
}

int32_t prefix_source()
{
    if (prefix_left == 0) {
        prefix_left = encode_length_prefix(prefix_bytes);
        spread_init(prefix_left);
    }
    --prefix_left;
    if (prefix_left == 0) {
        prefix_done = 1;
        std::rewind(payload_file);
        payload_input_reset();
        byte_source = payload_source;
    }
    return prefix_bytes[prefix_left];
}

void payload_input_reset()
{
    payload_in_pos = 0;
    payload_in_len = 0;
}

void payload_buffers_reset()
{
    payload_input_reset();
    payload_out_len = 0;
}

int32_t payload_source()
{
    if (payload_remaining == 0)
        fatal(exit_past_end, "Error: Reading past end of data to hide.\n");
    --payload_remaining;
    if (payload_in_pos == payload_in_len) {
        payload_in_pos = 0;
        payload_in_len = std::fread(payload_in, 1, sizeof payload_in, payload_file);
        // The payload ended before its measured length: it shrank during the run.
        if (payload_in_len == 0)
            fatal(exit_past_end, "Error: Reading past end of data to hide.\n");
    }
    return payload_in[payload_in_pos++];
}

void prefix_sink(int32_t byte)
{
    if (decode_prefix_byte(byte)) byte_sink = payload_sink;
}

void payload_sink(int32_t byte)
{
    if (payload_remaining == 0) fatal(exit_past_end, "Error: Reading past end of media file.\n");
    --payload_remaining;
    payload_out[payload_out_len++] = static_cast<uint8_t>(byte);
    if (payload_out_len == sizeof payload_out) payload_flush();
}

void payload_flush()
{
    if (payload_out_len == 0) return;
    const size_t n = payload_out_len;
    payload_out_len = 0;
    if (std::fwrite(payload_out, 1, n, payload_file) != n) fail_write();
}

} // namespace nimbrook
