// Builders of WAV, VOC and BMP carriers from a layout and a seed.
#include "support/media_build.h"

#include <cstdlib>

namespace nimbrook_test
{

namespace
{

// Keeps the low eight bits of v, which is why the wider writers can pass shifted values. They all
// end up here, least significant byte first, as WAV, VOC and BMP store their numbers.
void u8(bytes &b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v));
}

void u16(bytes &b, uint32_t v)
{
    u8(b, v & 0xFF);
    u8(b, v >> 8 & 0xFF);
}

// Bits above the 24th are dropped. VOC block lengths have this width, so a block can state at most
// 16777215 bytes.
void u24(bytes &b, uint32_t v)
{
    u16(b, v & 0xFFFF);
    u8(b, v >> 16 & 0xFF);
}

void u32(bytes &b, uint32_t v)
{
    u16(b, v & 0xFFFF);
    u16(b, v >> 16);
}

void text(bytes &b, const char *t)
{
    while (*t != '\0')
        u8(b, static_cast<uint8_t>(*t++));
}

// Overwrites four bytes that must already exist, unlike the appending writers. make_wav uses it
// for a size known only at the end.
void set_u32(bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

void noise(bytes &b, size_t n, uint32_t &state)
{
    for (size_t i = 0; i < n; ++i)
        u8(b, next_random(state) & 0xFF);
}

// Bits taken by the length prefix of a payload: 63 bytes need 8, 64 bytes need 16. The thresholds
// must stay equal to the lows in exact_capacity, which asks for the width at the start of each
// class.
int64_t prefix_bits(int64_t length)
{
    if (length < 64) return 8;
    if (length < 41024) return 16;
    if (length < 1089600) return 24;
    return 32;
}

} // namespace

uint32_t next_random(uint32_t &state)
{
    // Zero is a fixed point of the shifts and xors below, so without this a zero state would yield
    // zeros forever.
    if (state == 0) state = 0x9E3779B9u;
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

bytes random_payload(size_t n, uint32_t seed)
{
    bytes b;
    b.reserve(n);
    // The multiplier is odd, so different seeds give different starting states modulo 2^32; seed 0
    // starts at 1.
    uint32_t state = seed * 2654435761u + 1;
    noise(b, n, state);
    return b;
}

media_case make_wav(int bits, int channels, const std::vector<size_t> &chunk_bytes, uint32_t seed,
                    bool extras)
{
    uint32_t state = seed + 17;
    // A 12-bit sample occupies two bytes, just like a 16-bit one.
    const uint32_t width = bits > 8 ? 2 : 1;
    media_case m;
    m.density = bits > 8 ? 4 : 1;
    bytes &f = m.file;
    text(f, "RIFF");
    // Placeholder for the RIFF size, filled in once the chunks are written.
    u32(f, 0);
    text(f, "WAVE");
    if (extras) {
        text(f, "LIST");
        u32(f, 6);
        text(f, "INFOab");
    }
    text(f, "fmt ");
    u32(f, 16);
    // Format tag 1 is plain PCM.
    u16(f, 1);
    u16(f, static_cast<uint32_t>(channels));
    u32(f, 8000);
    u32(f, 8000 * width * static_cast<uint32_t>(channels));
    u16(f, width * static_cast<uint32_t>(channels));
    u16(f, static_cast<uint32_t>(bits));
    bool walk_ended = false;
    for (size_t i = 0; i < chunk_bytes.size(); ++i) {
        if (extras && i > 0) {
            text(f, "JUNK");
            u32(f, 3);
            noise(f, 4, state); // three bytes and the pad byte
        }
        text(f, "data");
        u32(f, static_cast<uint32_t>(chunk_bytes[i]));
        noise(f, chunk_bytes[i], state);
        // RIFF chunks start at even offsets. The pad byte is not part of the size field and never
        // counts as a sample.
        if (chunk_bytes[i] % 2 != 0) u8(f, 0);
        // a chunk without a whole sample ends the walk: later chunks carry nothing
        if (chunk_bytes[i] / width == 0) walk_ended = true;
        // Only whole samples count, and the flag is never cleared. At 16 bits, chunks of 5, 1 and
        // 8 bytes give 2 samples: the fifth byte is left over, and the 1-byte chunk stops the
        // count before the 8 bytes.
        if (!walk_ended) m.samples += static_cast<int64_t>(chunk_bytes[i] / width);
    }
    // The RIFF size leaves out the first 8 bytes of the file. It has to be set before the trailing
    // noise is added, so that those 5 bytes lie outside the RIFF chunk.
    set_u32(f, 4, static_cast<uint32_t>(f.size() - 8));
    if (extras) noise(f, 5, state);
    return m;
}

media_case make_voc(const std::vector<voc_block> &blocks, uint32_t seed)
{
    uint32_t state = seed + 29;
    media_case m;
    bytes &f = m.file;
    bool walk_ended = false;
    text(f, "Creative Voice File\x1A");
    // The header's own length: 20 bytes of text and three 16-bit values.
    u16(f, 26);
    u16(f, 0x010A);
    u16(f, 0x1129);
    for (const voc_block &b : blocks) {
        const uint32_t n = static_cast<uint32_t>(b.samples);
        switch (b.type) {
        case 8:
            u8(f, 8);
            u24(f, 4);
            u16(f, 0xD2C0); // TC16
            u8(f, 0);       // pack
            u8(f, 1);       // stereo
            // An extended block only describes the sound block after it, so one list entry of type
            // 8 writes both.
            [[fallthrough]];
        case 1:
            u8(f, 1);
            // The length also covers the two bytes between it and the samples.
            u24(f, n + 2);
            u8(f, 0x9C);
            u8(f, 0);
            noise(f, n, state);
            // Sticky across blocks: sizes 100, 0 and 50 count as 100 samples. Types 5 and 9 leave
            // the flag alone, so sound after them still counts.
            walk_ended = walk_ended || n == 0; // a block without samples ends the walk
            if (!walk_ended) m.samples += n;
            break;
        case 2:
            u8(f, 2);
            u24(f, n);
            noise(f, n, state);
            walk_ended = walk_ended || n == 0;
            if (!walk_ended) m.samples += n;
            break;
        case 5:
            u8(f, 5);
            u24(f, n + 1);
            for (uint32_t i = 0; i < n; ++i)
                u8(f, 'a' + i % 26);
            u8(f, 0);
            break;
        default: // 9: rate, bits, channels, codec, reserved, then samples nobody carries
            u8(f, 9);
            u24(f, 12 + n);
            u32(f, 11025);
            u8(f, 8);
            u8(f, 1);
            u16(f, 0);
            u32(f, 0);
            noise(f, n, state);
            break;
        }
    }
    // A block of type 0 ends the file and has no length field.
    u8(f, 0);
    return m;
}

media_case make_bmp(const bmp_layout &l, uint32_t seed)
{
    uint32_t state = seed + 41;
    media_case m;
    bytes &f = m.file;
    const int entry = l.header == 12 ? 3 : 4;
    const int entries = l.bits == 8 ? l.table_entries : 0;
    // File header, info header and colour table together. With a 40-byte header and 256 entries of
    // 4 bytes this is 14 + 40 + 1024 = 1078.
    const uint32_t offset = static_cast<uint32_t>(14 + l.header + entries * entry);
    // Widened before the negation, so even the lowest int has a positive row count.
    const int64_t rows = l.height < 0 ? -int64_t{l.height} : l.height;
    const int64_t row_bytes = int64_t{l.width} * (l.bits / 8);
    // Rows are padded to a multiple of four: 5 pixels at 24 bits make 15 bytes and a stride of 16.
    const int64_t stride = (row_bytes + 3) & ~int64_t{3};
    text(f, "BM");
    u32(f, static_cast<uint32_t>(offset + stride * rows));
    u32(f, 0);
    u32(f, offset);
    u32(f, static_cast<uint32_t>(l.header));
    if (l.header == 12) {
        u16(f, static_cast<uint32_t>(l.width));
        u16(f, static_cast<uint32_t>(l.height));
        u16(f, 1);
        u16(f, static_cast<uint32_t>(l.bits));
    } else {
        u32(f, static_cast<uint32_t>(l.width));
        u32(f, static_cast<uint32_t>(l.height));
        u16(f, 1);
        u16(f, static_cast<uint32_t>(l.bits));
        u32(f, 0);
        u32(f, static_cast<uint32_t>(stride * rows));
        u32(f, 2835);
        u32(f, 2835);
        // Zero here stands for the full 256 colours in an 8-bit bitmap, so a shorter table is
        // announced only with used_count set.
        u32(f, l.used_count ? static_cast<uint32_t>(entries) : 0);
        u32(f, 0);
        for (int i = 40; i < l.header; ++i)
            u8(f, 0);
    }
    // Grey needs every entry equal to its index in all three colours; it also decides the density
    // below.
    const bool grey = l.bits == 8 && l.colours == 0;
    for (int i = 0; i < entries; ++i) {
        uint32_t b = 0, g = 0, r = 0;
        if (grey) {
            b = g = r = static_cast<uint32_t>(i);
        } else if (i < l.colours) {
            b = next_random(state) & 0xFF;
            g = next_random(state) & 0xFF;
            r = next_random(state) & 0xFF;
            if (i == 0) r = 200; // never the start of a grey ramp
        }
        u8(f, b);
        u8(f, g);
        u8(f, r);
        if (entry == 4) u8(f, i % 3 == 0 ? 0 : 0x55); // a reserved byte that is not always 0
    }
    const bool mapped = l.bits == 8 && !grey;
    // Starts true for a mapped bitmap and is cleared by the first pixel with another index. With
    // one colour, v % 1 is 0 for each pixel and it stays true.
    m.only_entry_0 = mapped;
    for (int64_t y = 0; y < rows; ++y) {
        for (int64_t x = 0; x < row_bytes; ++x) {
            const uint32_t v = next_random(state);
            const uint32_t p = mapped ? v % static_cast<uint32_t>(l.colours) : v & 0xFF;
            if (p != 0) m.only_entry_0 = false;
            u8(f, p);
        }
        noise(f, static_cast<size_t>(stride - row_bytes), state); // padding
    }
    // Each stored pixel byte is a sample, the padding is not: 4 by 4 pixels at 24 bits give 12 * 4
    // = 48.
    m.samples = row_bytes * rows;
    m.density = grey || l.bits == 24 ? 2 : 1;
    return m;
}

// The prefix takes one sample per bit whatever the density, and its width depends on the length
// being sought. So each width class is tried alone and the largest length that falls inside its
// own class wins.
int64_t exact_capacity(int64_t samples, int density)
{
    const int64_t limit = 268435455;
    const int64_t lows[4] = {0, 64, 41024, 1089600};
    const int64_t highs[4] = {63, 41023, 1089599, limit};
    int64_t best = -1;
    for (int c = 0; c < 4; ++c) {
        int64_t fits = (samples - prefix_bits(lows[c])) * density / 8; // truncated toward zero
        if (fits > limit) fits = limit;
        // With density 1 and 520 samples, the 8-bit class would hold 64 bytes but stops at 63, and
        // the 16-bit class holds 63, below its low of 64. The result is 63; 528 samples are needed
        // for 64.
        const int64_t top = fits < highs[c] ? fits : highs[c];
        if (top >= lows[c] && top > best) best = top;
    }
    return best;
}

} // namespace nimbrook_test
