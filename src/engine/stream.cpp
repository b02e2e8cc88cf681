// take_bits/push_bits state, the prefix and payload sources and sinks, and the
// payload stream's own buffers. Owns take_buf, take_count, push_buf,
// push_count, byte_source, byte_sink, prefix_done and payload_remaining
// (state.h); its statics keep the rest between calls: prefix_bytes and
// prefix_left (the encoded prefix and what is left of it), payload_in_pos and
// payload_in_len (the read-ahead payload_in), take_ahead_end (the end of
// take_ahead_bits). The buffers payload_in, payload_out, take_ahead_bits and
// gathered are scratch, their valid parts told by those variables.
#include "engine/stream.h"
#include "base/console.h"
#include "engine/bit_groups.h"
#include "engine/spread.h"

#include <cassert>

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
int32_t prefix_done;
int64_t payload_remaining;

static uint8_t prefix_bytes[4]; // encoded prefix, least significant at 0; prefix_source
static int32_t prefix_left;     // prefix bytes not yet handed out; prefix_source, take_start
static size_t payload_in_pos;   // next read-ahead payload byte to hand out
static size_t payload_in_len;   // read-ahead payload bytes held
static int64_t take_ahead_end;  // bit position just past take_ahead's buffer; take_ahead

void stream_reset()
{
    take_buf = 0;
    take_count = 0;
    take_ahead_end = 0;
    push_buf = 0;
    push_count = 0;
    byte_source = nullptr;
    byte_sink = nullptr;
    for (uint8_t &b : prefix_bytes)
        b = 0;
    prefix_left = 0;
    prefix_done = 0;
    payload_remaining = 0;
    payload_in_pos = 0;
    payload_in_len = 0;
}

// The payload to hide is read through this buffer, so that a sample costs no
// stream call; it holds enough for a whole batch of the block processor.
static uint8_t payload_in[payload_ahead_max];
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
        payload_in_pos = 0;
        payload_in_len = 0;
        byte_source = payload_source;
    }
    return prefix_bytes[prefix_left];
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

// 1 when the next n calls of payload_source can hand out their bytes without
// ending the run (payload_remaining and the payload file both hold them); reads
// the payload ahead as far as needed. n may be at most payload_ahead_max.
static int32_t payload_ready(int64_t n)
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

// Hands out the next n payload bytes at once, as n calls of payload_source
// would; only after payload_ready(n) said 1.
static void payload_take(uint8_t *out, size_t n)
{
    std::memcpy(out, payload_in + payload_in_pos, n);
    payload_in_pos += n;
    payload_remaining -= static_cast<int64_t>(n);
}

void prefix_sink(int32_t byte)
{
    if (!decode_prefix_byte(byte)) return;
    payload_remaining = stored_length;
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

// Writes n extracted (unwhitened) bytes to payload_file, as n calls of
// payload_sink would; the caller has checked them against payload_remaining.
// Extracted bytes go straight into payload_file's stream buffer, so that a run
// that ends early has written every byte it extracted: nothing is held here.
static void payload_write(const uint8_t *bytes, size_t n)
{
    payload_remaining -= static_cast<int64_t>(n);
    if (std::fwrite(bytes, 1, n, payload_file) != n) fail_write();
}

// Whitened bits of one piece for the group kernels: the bits still held by
// take_bits at the top of the first two bytes, the piece's new bytes after them,
// and room for the kernels' word loads.
static uint8_t take_ahead_bits[2 + chunk_bytes + 16];

int32_t take_ready(int64_t bits)
{
    if (byte_source != payload_source) return 0;
    const int64_t fresh = bits - take_count;
    return payload_ready(fresh > 0 ? (fresh + 7) / 8 : 0);
}

const uint8_t *take_ahead(int64_t bits, int64_t *pos)
{
    if (byte_source != payload_source) return nullptr;
    const int64_t held = take_count;
    const int64_t fresh = bits > held ? (bits - held + 7) / 8 : 0;
    assert(fresh <= chunk_bytes && "take_ahead asked for more than its buffer");
    if (!payload_ready(fresh)) return nullptr;
    // Held bits end at bit 16, where the fresh bytes begin.
    const uint32_t top = (take_buf & low_mask(take_count)) << (16 - take_count);
    take_ahead_bits[0] = static_cast<uint8_t>(top);
    take_ahead_bits[1] = static_cast<uint8_t>(top >> 8);
    payload_take(take_ahead_bits + 2, static_cast<size_t>(fresh));
    whiten_bytes(take_ahead_bits + 2, static_cast<size_t>(fresh));
    take_ahead_end = 16 + 8 * fresh;
    *pos = 16 - held;
    return take_ahead_bits;
}

void take_settle(int64_t pos)
{
    // What take_bits would hold now: the bits of the last byte not yet placed.
    const int32_t left = static_cast<int32_t>(take_ahead_end - pos);
    uint32_t rest = 0;
    std::memcpy(&rest, take_ahead_bits + (pos >> 3), sizeof rest);
    take_buf = (rest >> (pos & 7)) & low_mask(left);
    take_count = left;
}

void take_start()
{
    // After a dry run: a picture of fewer than eight pixels leaves bits of the
    // prefix byte in the bit buffer; they go too.
    byte_source = prefix_source;
    prefix_done = 0;
    prefix_left = 0;
    payload_remaining = stored_length;
    take_buf = 0;
    take_count = 0;
    whiten_reset();
}

// Extracted bytes of one piece, whitened until unwhiten_bytes, with room for
// the kernel's word stores.
static uint8_t gathered[chunk_bytes + 16];

void push_start()
{
    byte_sink = prefix_sink;
}

int32_t push_groups(const uint8_t *samples, int32_t count, int32_t width)
{
    if (byte_sink != payload_sink) return 0;
    if ((push_count + spread_bits_ahead(count)) / 8 > payload_remaining) return 0;
    uint64_t held = push_buf;
    int32_t held_count = push_count;
    const int32_t n = gather_groups(samples, count, width, gathered, &held, &held_count);
    push_buf = static_cast<uint32_t>(held);
    push_count = held_count;
    unwhiten_bytes(gathered, static_cast<size_t>(n));
    payload_write(gathered, static_cast<size_t>(n));
    return 1;
}

} // namespace nimbrook
