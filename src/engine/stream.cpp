// take_bits/push_bits state, the prefix and payload sources and sinks, and the
// payload stream's own buffers. Owns take_*, push_*, byte_source, byte_sink,
// prefix_left, prefix_done and payload_remaining.
#include "engine/stream.h"
#include "base/console.h"
#include "engine/spread.h"

#include <cstdio>
#include <cstring>

namespace nimbrook
{

uint32_t take_buf;
int32_t take_count;
uint32_t push_buf;
int32_t push_count;
byte_source_fn byte_source;
byte_sink_fn byte_sink;
int32_t prefix_left;
int32_t prefix_done;
int64_t payload_remaining;

// The payload to hide is read through this buffer, so that a sample costs no
// stream call; it holds enough for a whole batch of the block processor.
static uint8_t payload_in[payload_ahead_max];
static size_t payload_in_pos; // next byte of payload_in to hand out
static size_t payload_in_len; // valid bytes in payload_in
// Stream buffer of payload_file while extracting: large writes, and the bytes
// stay in the stream, which the exit at a fatal error still writes out.
static char payload_out[65536];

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
}

int32_t payload_source()
{
    if (payload_remaining == 0) fatal(exit_past_end, "Error: Reading past end of data to hide.\n");
    --payload_remaining;
    if (payload_in_pos == payload_in_len) {
        payload_in_pos = 0;
        payload_in_len = std::fread(payload_in, 1, sizeof payload_in, payload_file);
        // The payload ended before its measured length: it shrank during the run.
        if (payload_in_len == 0) fatal(exit_past_end, "Error: Reading past end of data to hide.\n");
    }
    return payload_in[payload_in_pos++];
}

int32_t payload_ready(int64_t n)
{
    if (n > payload_remaining || n > payload_ahead_max) return 0;
    const size_t want = static_cast<size_t>(n);
    if (payload_in_len - payload_in_pos >= want) return 1;
    // Keep the bytes not yet handed out and fill the rest of the buffer.
    const size_t kept = payload_in_len - payload_in_pos;
    std::memmove(payload_in, payload_in + payload_in_pos, kept);
    payload_in_pos = 0;
    payload_in_len = kept;
    while (payload_in_len < want) {
        const size_t got = std::fread(payload_in + payload_in_len, 1,
                                      sizeof payload_in - payload_in_len, payload_file);
        if (got == 0) return 0; // the payload shrank: payload_source ends the run
        payload_in_len += got;
    }
    return 1;
}

void payload_take(uint8_t *out, size_t n)
{
    std::memcpy(out, payload_in + payload_in_pos, n);
    payload_in_pos += n;
    payload_remaining -= static_cast<int64_t>(n);
}

void prefix_sink(int32_t byte)
{
    if (!decode_prefix_byte(byte)) return;
    if (prefix_accepted != nullptr) prefix_accepted();
    // The payload stream has seen no operation yet: it may get its buffer now.
    if (payload_file != nullptr)
        std::setvbuf(payload_file, payload_out, _IOFBF, sizeof payload_out);
    byte_sink = payload_sink;
}

void payload_sink(int32_t byte)
{
    if (payload_remaining == 0) fatal(exit_past_end, "Error: Reading past end of media file.\n");
    --payload_remaining;
    if (std::putc(byte, payload_file) == EOF) fail_write();
}

void payload_write(const uint8_t *bytes, size_t n)
{
    payload_remaining -= static_cast<int64_t>(n);
    if (std::fwrite(bytes, 1, n, payload_file) != n) fail_write();
}

void payload_flush() {}

} // namespace nimbrook
