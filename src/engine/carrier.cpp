// Embedders and readers of plain samples and the block processors. Owns
// sample_width, embed_samples, read_sample, lsb8_tail and lsb16_tail.
#include "engine/carrier.h"
#include "engine/spread.h"
#include "engine/stream.h"
#include "formats/media_io.h"
#include "front/console.h"

#include <cstdlib>

namespace nimbrook {

int32_t sample_width;
embed_samples_fn embed_samples;
read_sample_fn read_sample;
int32_t lsb8_tail;
int32_t lsb16_tail;

// One chunk buffer for the whole run, taken at the first block.
static uint8_t *chunk_buffer()
{
    static uint8_t *buffer;
    if (buffer == nullptr) {
        buffer = static_cast<uint8_t *>(std::malloc(chunk_bytes));
        if (buffer == nullptr) fail_memory();
    }
    return buffer;
}

void embed_block(int64_t count)
{
    const int32_t width = sample_width;
    const int64_t chunk = chunk_bytes / width;
    uint8_t *buffer = chunk_buffer();
    while (count > 0) {
        const int32_t k = static_cast<int32_t>(count < chunk ? count : chunk);
        count -= k;
        if (verbosity > 1) show_spinner();
        const int64_t pos = media_tell();
        if (media_seek(pos) != 0) fail_eof();
        const size_t bytes = static_cast<size_t>(k) * static_cast<size_t>(width);
        if (media_read(buffer, bytes) != bytes) fail_eof();
        embed_samples(buffer, k);
        if (media_seek(pos) != 0) fail_eof();
        media_write(buffer, bytes);
    }
}

// Feeds count 8-bit samples held in memory to the bit assembler.
static void push_samples8(const uint8_t *s, int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        int32_t q = spread_next();
        if (q == 0) continue;
        if (q > 16) q = 16;
        push_value(s[i] & low_mask(q), q);
    }
}

static void push_samples16(const uint8_t *s, int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        int32_t q = spread_next();
        if (q == 0) continue;
        if (q > 16) q = 16;
        const uint32_t v = uint32_t{s[2 * i]} | uint32_t{s[2 * i + 1]} << 8;
        push_value(v & low_mask(q), q);
    }
}

void extract_block(int64_t count)
{
    const int32_t width = sample_width;
    const int64_t chunk = chunk_bytes / width;
    const bool plain = read_sample == read_bits8 || read_sample == read_bits16;
    while (count > 0) {
        const int32_t k = static_cast<int32_t>(count < chunk ? count : chunk);
        count -= k;
        if (verbosity > 1) show_spinner();
        if (!plain) {
            for (int32_t i = 0; i < k; ++i) push_bits();
            continue;
        }
        // Plain samples are read a chunk at a time; a short read hands on the
        // samples that did arrive before it ends the run, as reading one by one would.
        uint8_t *buffer = chunk_buffer();
        const size_t bytes = static_cast<size_t>(k) * static_cast<size_t>(width);
        const size_t got = media_read(buffer, bytes);
        const int32_t whole = static_cast<int32_t>(got / static_cast<size_t>(width));
        if (width == 1)
            push_samples8(buffer, whole);
        else
            push_samples16(buffer, whole);
        if (got != bytes) fail_eof();
    }
}

void embed_lsb8_prefix(uint8_t *samples, int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        samples[i] = static_cast<uint8_t>((samples[i] & ~1u) | take_bits(1));
        if (lsb8_tail != 0) {
            if (--lsb8_tail == 0) {
                embed_samples = embed_bits8;
                embed_bits8(samples + i + 1, count - i - 1);
                return;
            }
        } else if (prefix_done == 1) {
            lsb8_tail = 7;
        }
    }
}

void embed_lsb16_prefix(uint8_t *samples, int32_t count)
{
    // Only the low byte of a little-endian 16-bit sample holds the bits changed.
    for (int32_t i = 0; i < count; ++i) {
        uint8_t &low = samples[2 * i];
        low = static_cast<uint8_t>((low & ~1u) | take_bits(1));
        if (lsb16_tail != 0) {
            if (--lsb16_tail == 0) {
                embed_samples = embed_bits16;
                embed_bits16(samples + 2 * (i + 1), count - i - 1);
                return;
            }
        } else if (prefix_done == 1) {
            lsb16_tail = 7;
        }
    }
}

void embed_bits8(uint8_t *samples, int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        const int32_t q = spread_next();
        if (q == 0) continue;
        samples[i] = static_cast<uint8_t>((samples[i] & (0xFFu << q)) | take_bits(q));
    }
}

void embed_bits16(uint8_t *samples, int32_t count)
{
    // At most density (4) bits per sample: they all lie in the low byte.
    for (int32_t i = 0; i < count; ++i) {
        const int32_t q = spread_next();
        if (q == 0) continue;
        uint8_t &low = samples[2 * i];
        low = static_cast<uint8_t>((low & (0xFFu << q)) | take_bits(q));
    }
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
