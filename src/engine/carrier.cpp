// Embedders and readers of plain samples and the block processors: samples in,
// samples out. Owns sample_width, embed_samples, payload_embedder, read_sample,
// sample_map and bit_groups_on (state.h); its statics are prefix_tail, the
// prefix samples still to come, sample_order, the byte order of 16-bit
// samples, and the scratch chunk of translated samples.
//
// The block processors ask media access for a span of up to a batch of whole
// chunks and hand the changed span back, while the spinner still turns, and
// the embedders still run, once per chunk of 10240 bytes. A span's changes may
// wait in the window to be written with the next ones only when nothing in it
// can end the run; otherwise each chunk is written as soon as it is done, so
// that an early end leaves the file exactly as chunk-by-chunk processing would.
#include "engine/carrier.h"
#include "base/console.h"
#include "base/cpu.h"
#include "base/limits.h"
#include "base/media_io.h"
#include "engine/bit_groups.h"
#include "engine/match.h"
#include "engine/spread.h"
#include "engine/stream.h"

#include <cstdint>

namespace nimbrook
{

int32_t sample_width;
int32_t carrier_width;
int32_t carrier_channels;
int32_t carrier_mapped;
embed_samples_fn embed_samples;
embed_samples_fn payload_embedder;
read_sample_fn read_sample;
const uint8_t *sample_map;
int32_t bit_groups_on;
static int32_t prefix_tail; // prefix samples still to come after prefix_done, 0..7; embed_prefix
static byte_order sample_order; // order of the bytes of a 16-bit sample; install_plain_carrier

void carrier_reset()
{
    sample_width = 1;
    carrier_width = 0;
    carrier_channels = 1;
    carrier_mapped = 0;
    embed_samples = nullptr;
    payload_embedder = nullptr;
    read_sample = nullptr;
    sample_map = nullptr;
    prefix_tail = 0;
    sample_order = little_endian;
    bit_groups_on = bit_groups_available();
}

// 1 when the spreader's steps suit the group kernels.
static int32_t groups_fit()
{
    return bit_groups_on && spread_base >= 0 && spread_base + (spread_step > 0) <= group_max_bits &&
           spread_slots <= group_max_slots;
}

// 1 when embedding count samples with the installed embedder cannot end the
// run: the payload phase's embedder, whose bytes are all at hand.
static int32_t embedding_is_safe(int64_t count)
{
    if (embed_samples != payload_embedder || spread_base < 0) return 0;
    return take_ready(spread_bits_ahead(count));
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
        uint8_t *buffer = media_span(pos, bytes, &got);
        if (got == bytes && embedding_is_safe(samples)) {
            for (int64_t done = 0; done < samples; done += chunk) {
                const int32_t k =
                    static_cast<int32_t>(samples - done < chunk ? samples - done : chunk);
                show_spinner();
                embed_samples(buffer + done * width, k);
            }
            media_span_put(pos, bytes);
        } else {
            // Chunk by chunk: each is written back before the next may end the run.
            media_write_back();
            for (int64_t done = 0; done < samples; done += chunk) {
                const int32_t k =
                    static_cast<int32_t>(samples - done < chunk ? samples - done : chunk);
                const size_t offset = static_cast<size_t>(done * width);
                const size_t chunk_size = static_cast<size_t>(k) * static_cast<size_t>(width);
                show_spinner();
                if (got < offset + chunk_size) fail_eof();
                embed_samples(buffer + offset, k);
                media_span_put(pos + static_cast<int64_t>(offset), chunk_size);
                media_write_back();
            }
        }
        pos += static_cast<int64_t>(bytes);
    }
}

// The value of 16-bit sample i in memory, its bytes in the given order.
static inline uint32_t sample16(const uint8_t *s, int32_t i, byte_order order)
{
    const uint32_t first = s[2 * i];
    const uint32_t second = s[2 * i + 1];
    return order == little_endian ? first | second << 8 : first << 8 | second;
}

// Sample by sample: q bits of each sample to the bit assembler.
static void push_each(const uint8_t *s, int32_t count, int32_t width, byte_order order)
{
    for (int32_t i = 0; i < count; ++i) {
        int32_t q = spread_next();
        if (q == 0) continue;
        if (q > 16) q = 16;
        const uint32_t v = width == 1 ? uint32_t{s[i]} : sample16(s, i, order);
        push_value(v & low_mask(q), q);
    }
}

// Feeds count samples held in memory to the bit assembler, as count calls of
// push_bits on them would: the group kernels for the payload when they can
// (they read little-endian samples).
static void push_samples(const uint8_t *s, int32_t count, int32_t width, byte_order order)
{
    const int32_t kernels = width == 1 || order == little_endian;
    while (count > 0) {
        const int32_t k = count < chunk_bytes ? count : chunk_bytes;
        if (!kernels || !groups_fit() || !push_groups(s, k, width)) push_each(s, k, width, order);
        s += static_cast<size_t>(k) * static_cast<size_t>(width);
        count -= k;
    }
}

void push_samples8(const uint8_t *samples, int32_t count)
{
    push_samples(samples, count, 1, little_endian);
}

void push_samples16(const uint8_t *samples, int32_t count)
{
    push_samples(samples, count, 2, little_endian);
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
    if (read_sample != read_bits8 && read_sample != read_bits16 && read_sample != read_be_bits16 &&
        !mapped) {
        while (count > 0) {
            const int64_t k = count < chunk ? count : chunk;
            count -= k;
            show_spinner();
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
        const uint8_t *buffer = media_span(pos, bytes, &got);
        for (int64_t done = 0; done < samples; done += chunk) {
            const int64_t k = samples - done < chunk ? samples - done : chunk;
            const size_t offset = static_cast<size_t>(done * width);
            const size_t want = static_cast<size_t>(k * width);
            const size_t have = got < offset ? 0 : (got - offset < want ? got - offset : want);
            show_spinner();
            const uint8_t *piece = buffer + offset;
            if (mapped) {
                for (size_t i = 0; i < have; ++i)
                    translated[i] = sample_map[piece[i]];
                piece = translated;
            }
            push_samples(piece, static_cast<int32_t>(have / static_cast<size_t>(width)), width,
                         sample_order);
            if (have != want) fail_eof();
        }
        pos += static_cast<int64_t>(bytes);
    }
}

// The kinds of plain sample: a byte, and 16 bits in either byte order.
enum : int32_t { kind8 = 0, kind16 = 1, kind16_be = 2 };

static constexpr int32_t kind_of(int32_t width, byte_order order)
{
    return width == 1 ? kind8 : order == little_endian ? kind16 : kind16_be;
}

// The embedders of each mode, by kind of sample: the prefix embedder that
// install_plain_carrier puts in embed_samples, and the payload embedder it
// hands over to. Indexed by embed_mode.
struct plain_embedders {
    embed_samples_fn prefix[3];
    embed_samples_fn payload[3];
};
static const plain_embedders mode_embedders[] = {
    {{embed_lsb8_prefix, embed_lsb16_prefix, embed_lsb16_be_prefix},
     {embed_bits8, embed_bits16, embed_bits16_be}}, // embed_replace
    {{embed_match8_prefix, embed_match16_prefix, embed_match16_be_prefix},
     {embed_match8, embed_match16, embed_match16_be}}, // embed_match
    // embed_keyed: the keyed path reads and writes the samples itself and
    // never runs these; the recogniser still installs a row
    {{embed_lsb8_prefix, embed_lsb16_prefix, embed_lsb16_be_prefix},
     {embed_bits8, embed_bits16, embed_bits16_be}},
};

void install_plain_carrier(int32_t width, int32_t bits, byte_order order)
{
    sample_width = width;
    sample_order = order;
    density = bits;
    const int32_t kind = kind_of(width, order);
    if (hide_mode) {
        const plain_embedders &mode = mode_embedders[embedding];
        embed_samples = mode.prefix[kind];
        payload_embedder = mode.payload[kind];
    } else {
        read_sample = kind == kind8 ? read_bits8 : kind == kind16 ? read_bits16 : read_be_bits16;
    }
}

// A sample of width bytes (an unsigned byte, or a two's complement 16-bit
// value whose bytes are in the order Order) takes the low q bits of bits: they
// replace the sample's own, or matching, the sample moves to the nearest value
// of its range that ends in them.
template <embed_mode Mode, byte_order Order>
__attribute__((always_inline)) static inline void place_bits(uint8_t *sample, int32_t width,
                                                             uint32_t bits, int32_t q)
{
    if constexpr (Mode == embed_replace) {
        // At most 4 bits: in a 16-bit sample they all lie in its low byte.
        uint8_t &low = sample[Order == big_endian && width == 2 ? 1 : 0];
        low = static_cast<uint8_t>((low & (0xFFu << q)) | bits);
    } else if constexpr (Order == little_endian) {
        match_sample(sample, width, bits, q);
    } else {
        match_sample_be(sample, width, bits, q);
    }
}

// One bit in each sample until the prefix ends: prefix_done is seen with the
// first bit of the last prefix byte, and the seventh sample after it takes its
// last bit and hands the rest of the chunk to the mode's payload embedder.
template <embed_mode Mode, byte_order Order>
__attribute__((always_inline)) static inline void embed_prefix(uint8_t *samples, int32_t count,
                                                               int32_t width)
{
    for (int32_t i = 0; i < count; ++i) {
        place_bits<Mode, Order>(samples + width * i, width, take_bits(1), 1);
        if (prefix_tail != 0) {
            if (--prefix_tail == 0) {
                embed_samples = mode_embedders[Mode].payload[kind_of(width, Order)];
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
    embed_prefix<embed_replace, little_endian>(samples, count, 1);
}

void embed_lsb16_prefix(uint8_t *samples, int32_t count)
{
    embed_prefix<embed_replace, little_endian>(samples, count, 2);
}

void embed_lsb16_be_prefix(uint8_t *samples, int32_t count)
{
    embed_prefix<embed_replace, big_endian>(samples, count, 2);
}

void embed_match8_prefix(uint8_t *samples, int32_t count)
{
    embed_prefix<embed_match, little_endian>(samples, count, 1);
}

void embed_match16_prefix(uint8_t *samples, int32_t count)
{
    embed_prefix<embed_match, little_endian>(samples, count, 2);
}

void embed_match16_be_prefix(uint8_t *samples, int32_t count)
{
    embed_prefix<embed_match, big_endian>(samples, count, 2);
}

// Sample by sample through take_bits.
template <embed_mode Mode, byte_order Order>
__attribute__((always_inline)) static inline void embed_each(uint8_t *samples, int32_t count,
                                                             int32_t width)
{
    for (int32_t i = 0; i < count; ++i) {
        const int32_t q = spread_next();
        if (q == 0) continue;
        place_bits<Mode, Order>(samples + width * i, width, take_bits(q), q);
    }
}

// Embeds one piece of at most chunk_bytes samples with the group kernels when
// the bytes it needs are at hand; returns 0, having done nothing, otherwise.
// The kernels place bits in little-endian samples.
template <embed_mode Mode>
static int32_t embed_groups(uint8_t *samples, int32_t count, int32_t width)
{
    if (!groups_fit()) return 0;
    int64_t pos = 0;
    const uint8_t *bits = take_ahead(spread_bits_ahead(count), &pos);
    if (bits == nullptr) return 0;
    if constexpr (Mode == embed_replace)
        take_settle(deposit_groups(samples, count, width, bits, pos));
    else
        take_settle(deposit_match_groups(samples, count, width, bits, pos));
    return 1;
}

template <embed_mode Mode, byte_order Order>
__attribute__((always_inline)) static inline void embed_payload(uint8_t *samples, int32_t count,
                                                                int32_t width)
{
    while (count > 0) {
        const int32_t k = count < chunk_bytes ? count : chunk_bytes;
        if (Order == big_endian && width == 2)
            embed_each<Mode, Order>(samples, k, width);
        else if (!embed_groups<Mode>(samples, k, width))
            embed_each<Mode, Order>(samples, k, width);
        samples += static_cast<size_t>(k) * static_cast<size_t>(width);
        count -= k;
    }
}

void embed_bits8(uint8_t *samples, int32_t count)
{
    embed_payload<embed_replace, little_endian>(samples, count, 1);
}

void embed_bits16(uint8_t *samples, int32_t count)
{
    embed_payload<embed_replace, little_endian>(samples, count, 2);
}

void embed_bits16_be(uint8_t *samples, int32_t count)
{
    embed_payload<embed_replace, big_endian>(samples, count, 2);
}

void embed_match8(uint8_t *samples, int32_t count)
{
    embed_payload<embed_match, little_endian>(samples, count, 1);
}

void embed_match16(uint8_t *samples, int32_t count)
{
    embed_payload<embed_match, little_endian>(samples, count, 2);
}

void embed_match16_be(uint8_t *samples, int32_t count)
{
    embed_payload<embed_match, big_endian>(samples, count, 2);
}

uint32_t read_bits8(int32_t bits)
{
    return read_u8() & low_mask(bits);
}

uint32_t read_bits16(int32_t bits)
{
    return read_u16() & low_mask(bits);
}

uint32_t read_be_bits16(int32_t bits)
{
    return read_be16() & low_mask(bits);
}

} // namespace nimbrook
