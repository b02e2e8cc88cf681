// Embedders and readers of plain samples and the block processors. Owns
// sample_width, embed_samples, read_sample, prefix_tail and bit_groups_on.
//
// The block processors move the media file in batches of whole chunks (one
// read, one write and two seeks per batch), while the spinner still turns, and
// the embedders still run, once per chunk of 10240 bytes. A batch is written
// back at once only when nothing in it can end the run; otherwise each chunk is
// written as soon as it is done, so that an early end leaves the file exactly
// as chunk-by-chunk processing would.
#include "engine/carrier.h"
#include "base/console.h"
#include "base/media_io.h"
#include "base/memory.h"
#include "base/random.h"
#include "engine/bit_groups.h"
#include "engine/match.h"
#include "engine/spread.h"
#include "engine/stream.h"

#include <cstdint>
#include <cstring>

namespace nimbrook
{

int32_t sample_width;
embed_samples_fn embed_samples;
read_sample_fn read_sample;
const uint8_t *sample_map;
int32_t prefix_tail;
int32_t bit_groups_on;

// Chunks per batch: 240 KiB of samples stay in the second-level cache while
// they are read, changed and written back, and a whole number of 4 KiB blocks
// lets the stream move them without copying through its own buffer.
constexpr int32_t batch_chunks = 24;
constexpr size_t batch_bytes = static_cast<size_t>(batch_chunks) * chunk_bytes;

// The block processors see the media file through one window of up to
// batch_bytes, read ahead from where a block begins: blocks that follow each
// other closely (the rows of a bitmap, the sound blocks of a VOC file) are then
// served from memory instead of a read per block. While the main loop runs only
// the block processors change the file, and they change the window with it, so
// the window always holds what the file holds; each run starts without one.
static uint8_t *window_memory;    // batch_bytes and two pages, taken at the first block
static uint8_t *window_data;      // the window's first byte
static int64_t window_start = -1; // file offset of window_data, -1 when there is none
static int64_t window_end;        // file offset just past the bytes read
static int32_t window_short;      // 1 when the read that filled it met the end of the file

void carrier_buffers_reset()
{
    window_start = -1;
    window_end = 0;
    window_short = 0;
}

// The bytes at file offsets pos to pos + n in memory; *got tells how many of
// them the file has (fewer only at its end). Reads a new window when the
// current one does not hold them, at the same offset within a 4 KiB page as
// in the file, so that the system copies each page of the file cache to or from
// one page of the window (a copy split near a page edge costs several times more).
static uint8_t *window_at(int64_t pos, size_t n, size_t *got)
{
    const int64_t end = pos + static_cast<int64_t>(n);
    const int32_t inside = window_start >= 0 && pos >= window_start && pos <= window_end;
    if (!inside || (end > window_end && !window_short)) {
        if (window_memory == nullptr)
            window_memory = static_cast<uint8_t *>(take_memory(batch_bytes + 2 * 4096));
        const uintptr_t page =
            (reinterpret_cast<uintptr_t>(window_memory) + 4095) & ~uintptr_t{4095};
        window_data = reinterpret_cast<uint8_t *>(page + static_cast<uintptr_t>(pos & 4095));
        window_start = -1;
        if (media_seek(pos) != 0) {
            if (verbosity > 1) show_spinner();
            fail_eof();
        }
        const size_t read = media_read(window_data, batch_bytes);
        window_start = pos;
        window_end = pos + static_cast<int64_t>(read);
        window_short = read < batch_bytes;
    }
    const int64_t have = (end < window_end ? end : window_end) - pos;
    *got = static_cast<size_t>(have);
    return window_data + (pos - window_start);
}

// Payload bits that the next count samples carry, from the spreader's state
// without stepping it.
static int64_t bits_ahead(int64_t count)
{
    return count * spread_base + (spread_acc + count * spread_step) / spread_slots;
}

// 1 when the spreader's steps suit the group kernels.
static int32_t groups_fit()
{
    return bit_groups_on && spread_base >= 0 && spread_base + (spread_step > 0) <= group_max_bits &&
           spread_slots <= group_max_slots;
}

// 1 when embedding count samples with the installed embedder cannot end the
// run: a payload embedder whose bytes are all at hand.
static int32_t embedding_is_safe(int64_t count)
{
    if (embed_samples != embed_bits8 && embed_samples != embed_bits16 &&
        embed_samples != embed_match8 && embed_samples != embed_match16)
        return 0;
    if (byte_source != payload_source || spread_base < 0) return 0;
    const int64_t bits = bits_ahead(count) - take_count;
    return payload_ready(bits > 0 ? (bits + 7) / 8 : 0);
}

void embed_block(int64_t count)
{
    const int32_t width = sample_width;
    const int64_t chunk = chunk_bytes / width;
    int64_t pos = media_tell();
    while (count > 0) {
        const int64_t samples = count < chunk * batch_chunks ? count : chunk * batch_chunks;
        count -= samples;
        const size_t bytes = static_cast<size_t>(samples) * static_cast<size_t>(width);
        size_t got = 0;
        uint8_t *buffer = window_at(pos, bytes, &got);
        // Every write follows a seek: the stream's last operation was a read.
        if (media_seek(pos) != 0) fail_eof();
        if (got == bytes && embedding_is_safe(samples)) {
            for (int64_t done = 0; done < samples; done += chunk) {
                const int32_t k =
                    static_cast<int32_t>(samples - done < chunk ? samples - done : chunk);
                if (verbosity > 1) show_spinner();
                embed_samples(buffer + done * width, k);
            }
            media_write(buffer, bytes);
        } else {
            // Chunk by chunk: each is written back before the next may end the run.
            for (int64_t done = 0; done < samples; done += chunk) {
                const int32_t k =
                    static_cast<int32_t>(samples - done < chunk ? samples - done : chunk);
                const size_t offset = static_cast<size_t>(done * width);
                const size_t chunk_size = static_cast<size_t>(k) * static_cast<size_t>(width);
                if (verbosity > 1) show_spinner();
                if (got < offset + chunk_size) fail_eof();
                embed_samples(buffer + offset, k);
                media_write(buffer + offset, chunk_size);
            }
        }
        pos += static_cast<int64_t>(bytes);
    }
}

// Sample by sample: q bits of each sample to the bit assembler.
static void push_each8(const uint8_t *s, int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        int32_t q = spread_next();
        if (q == 0) continue;
        if (q > 16) q = 16;
        push_value(s[i] & low_mask(q), q);
    }
}

static void push_each16(const uint8_t *s, int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        int32_t q = spread_next();
        if (q == 0) continue;
        if (q > 16) q = 16;
        const uint32_t v = uint32_t{s[2 * i]} | uint32_t{s[2 * i + 1]} << 8;
        push_value(v & low_mask(q), q);
    }
}

// Extracted bytes of one piece, whitened until unwhiten_bytes, with room for
// the kernel's word stores.
static uint8_t gathered[chunk_bytes + 16];

// Feeds count samples held in memory to the bit assembler, as count calls of
// push_bits on them would.
static void push_samples(const uint8_t *s, int32_t count, int32_t width)
{
    while (count > 0) {
        const int32_t k = count < chunk_bytes ? count : chunk_bytes;
        // Group kernels for the payload, when every byte completed here is one
        // payload_sink would take without ending the run.
        if (byte_sink == payload_sink && groups_fit() &&
            (push_count + bits_ahead(k)) / 8 <= payload_remaining) {
            uint64_t held = push_buf;
            int32_t held_count = push_count;
            const int32_t n = gather_groups(s, k, width, gathered, &held, &held_count);
            push_buf = static_cast<uint32_t>(held);
            push_count = held_count;
            unwhiten_bytes(gathered, static_cast<size_t>(n));
            payload_write(gathered, static_cast<size_t>(n));
        } else if (width == 1) {
            push_each8(s, k);
        } else {
            push_each16(s, k);
        }
        s += static_cast<size_t>(k) * static_cast<size_t>(width);
        count -= k;
    }
}

void push_samples8(const uint8_t *samples, int32_t count)
{
    push_samples(samples, count, 1);
}

void push_samples16(const uint8_t *samples, int32_t count)
{
    push_samples(samples, count, 2);
}

// One chunk of samples after sample_map.
static uint8_t translated[chunk_bytes];

void extract_block(int64_t count)
{
    const int32_t width = sample_width;
    const int64_t chunk = chunk_bytes / width;
    // A carrier whose reader only translates each 8-bit sample (the palette
    // carrier: index to parity) installs the translation in sample_map, and its
    // samples take the plain path through that table.
    const int32_t mapped = sample_map != nullptr && width == 1;
    if (read_sample != read_bits8 && read_sample != read_bits16 && !mapped) {
        while (count > 0) {
            const int64_t k = count < chunk ? count : chunk;
            count -= k;
            if (verbosity > 1) show_spinner();
            for (int64_t i = 0; i < k; ++i)
                push_bits();
        }
        return;
    }
    // Plain samples are read a batch at a time; a short read hands on the
    // samples that did arrive before it ends the run, as reading one by one would.
    int64_t pos = media_tell();
    while (count > 0) {
        const int64_t samples = count < chunk * batch_chunks ? count : chunk * batch_chunks;
        count -= samples;
        const size_t bytes = static_cast<size_t>(samples) * static_cast<size_t>(width);
        size_t got = 0;
        const uint8_t *buffer = window_at(pos, bytes, &got);
        for (int64_t done = 0; done < samples; done += chunk) {
            const int64_t k = samples - done < chunk ? samples - done : chunk;
            const size_t offset = static_cast<size_t>(done * width);
            const size_t want = static_cast<size_t>(k * width);
            const size_t have = got < offset ? 0 : (got - offset < want ? got - offset : want);
            if (verbosity > 1) show_spinner();
            const uint8_t *piece = buffer + offset;
            if (mapped) {
                for (size_t i = 0; i < have; ++i)
                    translated[i] = sample_map[piece[i]];
                piece = translated;
            }
            push_samples(piece, static_cast<int32_t>(have / static_cast<size_t>(width)), width);
            if (have != want) fail_eof();
        }
        pos += static_cast<int64_t>(bytes);
    }
}

void install_plain_carrier(int32_t width, int32_t bits)
{
    sample_width = width;
    density = bits;
    if (hide_mode && match_mode)
        embed_samples = width == 1 ? embed_match8_prefix : embed_match16_prefix;
    else if (hide_mode)
        embed_samples = width == 1 ? embed_lsb8_prefix : embed_lsb16_prefix;
    else
        read_sample = width == 1 ? read_bits8 : read_bits16;
}

// A sample of width bytes (an unsigned byte, or a two's complement
// little-endian 16-bit value) takes the low q bits of bits: they replace the
// sample's own, or with match the sample moves to the nearest value of its
// range that ends in them.
__attribute__((always_inline)) static inline void
place_bits(uint8_t *sample, int32_t width, int32_t match, uint32_t bits, int32_t q)
{
    if (!match) {
        // At most 4 bits: in a 16-bit sample they all lie in its low byte.
        sample[0] = static_cast<uint8_t>((sample[0] & (0xFFu << q)) | bits);
    } else if (width == 1) {
        sample[0] = static_cast<uint8_t>(match_value(sample[0], bits, q, match_low8, match_high8));
    } else {
        const int32_t old = static_cast<int16_t>(sample[0] | sample[1] << 8);
        const int32_t v = match_value(old, bits, q, match_low16, match_high16);
        sample[0] = static_cast<uint8_t>(v);
        sample[1] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> 8);
    }
}

// The payload embedder that follows a prefix embedder.
static embed_samples_fn payload_embedder(int32_t width, int32_t match)
{
    if (match) return width == 1 ? embed_match8 : embed_match16;
    return width == 1 ? embed_bits8 : embed_bits16;
}

// One bit in each sample until the prefix ends: prefix_done is seen with the
// first bit of the last prefix byte, and the seventh sample after it takes its
// last bit and hands the rest of the chunk to the payload embedder.
__attribute__((always_inline)) static inline void embed_prefix(uint8_t *samples, int32_t count,
                                                               int32_t width, int32_t match)
{
    for (int32_t i = 0; i < count; ++i) {
        place_bits(samples + width * i, width, match, take_bits(1), 1);
        if (prefix_tail != 0) {
            if (--prefix_tail == 0) {
                embed_samples = payload_embedder(width, match);
                embed_samples(samples + width * (i + 1), count - i - 1);
                return;
            }
        } else if (prefix_done == 1) {
            prefix_tail = 7;
        }
    }
}

void embed_lsb8_prefix(uint8_t *samples, int32_t count)
{
    embed_prefix(samples, count, 1, 0);
}

void embed_lsb16_prefix(uint8_t *samples, int32_t count)
{
    embed_prefix(samples, count, 2, 0);
}

void embed_match8_prefix(uint8_t *samples, int32_t count)
{
    embed_prefix(samples, count, 1, 1);
}

void embed_match16_prefix(uint8_t *samples, int32_t count)
{
    embed_prefix(samples, count, 2, 1);
}

// Sample by sample through take_bits.
__attribute__((always_inline)) static inline void embed_each(uint8_t *samples, int32_t count,
                                                             int32_t width, int32_t match)
{
    for (int32_t i = 0; i < count; ++i) {
        const int32_t q = spread_next();
        if (q == 0) continue;
        place_bits(samples + width * i, width, match, take_bits(q), q);
    }
}

// Whitened payload bits of one piece: the bits still held by take_bits at the
// top of the first two bytes, the piece's new bytes after them, and room for
// the kernel's word loads.
static uint8_t stream_bits[2 + chunk_bytes + 16];

// Embeds one piece of at most chunk_bytes samples with the group kernels when
// the bytes it needs are at hand; returns 0, having done nothing, otherwise.
static int32_t embed_groups(uint8_t *samples, int32_t count, int32_t width, int32_t match)
{
    if (byte_source != payload_source || !groups_fit()) return 0;
    const int64_t bits = bits_ahead(count);
    const int64_t held = take_count;
    const int64_t fresh = bits > held ? (bits - held + 7) / 8 : 0;
    if (!payload_ready(fresh)) return 0;
    // Held bits end at bit 16, where the fresh bytes begin.
    const uint32_t top = (take_buf & low_mask(take_count)) << (16 - take_count);
    stream_bits[0] = static_cast<uint8_t>(top);
    stream_bits[1] = static_cast<uint8_t>(top >> 8);
    payload_take(stream_bits + 2, static_cast<size_t>(fresh));
    whiten_bytes(stream_bits + 2, static_cast<size_t>(fresh));
    const int64_t pos = deposit_groups(samples, count, width, stream_bits, 16 - held, match);
    // What take_bits would hold now: the bits of the last byte not yet placed.
    const int32_t left = static_cast<int32_t>(held + 8 * fresh - bits);
    uint64_t rest = 0;
    std::memcpy(&rest, stream_bits + (pos >> 3), 4);
    take_buf = static_cast<uint32_t>(rest >> (pos & 7)) & low_mask(left);
    take_count = left;
    return 1;
}

__attribute__((always_inline)) static inline void embed_payload(uint8_t *samples, int32_t count,
                                                                int32_t width, int32_t match)
{
    while (count > 0) {
        const int32_t k = count < chunk_bytes ? count : chunk_bytes;
        if (!embed_groups(samples, k, width, match)) embed_each(samples, k, width, match);
        samples += static_cast<size_t>(k) * static_cast<size_t>(width);
        count -= k;
    }
}

void embed_bits8(uint8_t *samples, int32_t count)
{
    embed_payload(samples, count, 1, 0);
}

void embed_bits16(uint8_t *samples, int32_t count)
{
    embed_payload(samples, count, 2, 0);
}

void embed_match8(uint8_t *samples, int32_t count)
{
    embed_payload(samples, count, 1, 1);
}

void embed_match16(uint8_t *samples, int32_t count)
{
    embed_payload(samples, count, 2, 1);
}

uint32_t read_bits8(int32_t bits)
{
    return read_u8() & low_mask(bits);
}

uint32_t read_bits16(int32_t bits)
{
    return read_u16() & low_mask(bits);
}

} // namespace nimbrook
