// Format test vectors: small carriers of every kind, built here from fixed
// bytes, each with a payload hidden in it. The SHA-256 of every file after
// hiding is pinned, and the copies checked in beside this file must extract to
// their payloads, so that no change can silently make files written today
// unreadable. A reader written from docs/format.md alone, not from the
// program's code, must read every checked-in vector too. Each vector NAME comes
// with NAME.secret, the payload hidden in it.
//
// After a deliberate change of the layout, regenerate the files and print the
// new table with
//   NIMBROOK_WRITE_VECTORS=1 build/<dir>/tests/nimbrook_tests --gtest_filter='Vectors.*'
#include "base/harness.h"
#include "front/seal.h"
#include "support/cli.h"

#include "formats/png.h"
#include "support/inprocess.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using namespace nimbrook_test;

namespace
{

// ---- SHA-256 --------------------------------------------------------------------

std::string sha256_hex(const bytes &data)
{
    // One constant per round, read with the same index as the message word w[i] in the round loop
    // below.
    static const uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    // The running state: each 64-byte block is mixed into it, so the digest depends on the order
    // of the blocks as well as on their content.
    uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    bytes m = data;
    // Taken from data before the padding goes on, since the trailer must hold the length of the
    // message alone. Three bytes give 24.
    const uint64_t bit_length = uint64_t{data.size()} * 8;
    m.push_back(0x80);
    // Padding stops 8 bytes short of a block end to leave room for the length. An empty message
    // fills exactly one block (1 + 55 + 8 = 64); one of 56 bytes no longer fits, so it is padded
    // to 120 and ends at 128, two blocks.
    while (m.size() % 64 != 56)
        m.push_back(0);
    // Highest byte first: SHA-256 is big-endian throughout, unlike the put16 and put32 helpers
    // further down.
    for (int i = 7; i >= 0; --i)
        m.push_back(static_cast<uint8_t>(bit_length >> (8 * i)));
    // The count n must stay within 1 to 31, because shifting a 32-bit value by 32 is undefined.
    // The calls below use fixed counts from 2 to 25.
    auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
    for (size_t block = 0; block < m.size(); block += 64) {
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t{m[block + 4 * i]} << 24 | uint32_t{m[block + 4 * i + 1]} << 16 |
                   uint32_t{m[block + 4 * i + 2]} << 8 | uint32_t{m[block + 4 * i + 3]};
        // Each further word is made from words 2, 7, 15 and 16 places back, so the loop has to run
        // upwards after the first sixteen are loaded. Sums wrap modulo 2^32, which the algorithm
        // relies on.
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int i = 0; i < 64; ++i) {
            const uint32_t t1 =
                hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
            const uint32_t t2 =
                (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The variables move down one place, last first, so that each takes its neighbour's
            // value from before this round. In the other order a single value would be copied
            // through all of them; t1 and t2 are computed beforehand for the same reason.
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        // The block's result is added to the state, not stored over it, so that every earlier
        // block keeps its influence on the digest.
        h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
    }
    std::string hex;
    // Eight hex digits and the terminating zero. The %08x below keeps leading zeros, so the eight
    // words give exactly 64 characters, as the pinned strings have.
    char part[9];
    for (uint32_t v : h) {
        std::snprintf(part, sizeof part, "%08x", v);
        hex += part;
    }
    return hex;
}

// ---- Fixed bytes ----------------------------------------------------------------
// The vectors must come out the same on every machine and in every later
// version of the tests, so they are built from this generator alone.

struct xorshift {
    // The seed must not be 0: shifts and exclusive ors of 0 give 0, so next() would return 0 for
    // ever. The state is 32 bits wide and the shifts drop what goes beyond, which makes the
    // sequence the same on every platform.
    uint32_t s;
    uint8_t next()
    {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return static_cast<uint8_t>(s >> 24);
    }
};

// The bytes are drawn in order from one generator, so for a given seed a shorter result is a
// prefix of a longer one. Changing a seed or a size in a carrier changes the pinned digest of its
// vector.
bytes noise(size_t n, uint32_t seed)
{
    xorshift g{seed};
    bytes b(n);
    for (uint8_t &v : b)
        v = g.next();
    return b;
}

// Little-endian, as WAV, VOC and BMP store their numbers. Bits above the low 16 are dropped
// without a check, so the caller must pass a value that fits or want just the low half.
void put16(bytes &b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(bytes &b, uint32_t v)
{
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// Writes the characters without the terminating zero. A format that needs a zero after the text,
// such as the keyword of a PNG text chunk, has it pushed separately.
void put_tag(bytes &b, const char *tag)
{
    for (const char *p = tag; *p != '\0'; ++p)
        b.push_back(static_cast<uint8_t>(*p));
}

// ---- Carriers ---------------------------------------------------------------------

// PCM WAV with an extra chunk between "fmt " and "data", and an odd-sized
// chunk before "fmt ", so that the vector pins the chunk walk too.
bytes wav(uint32_t bits, uint32_t channels, size_t data_bytes, uint32_t seed)
{
    const bytes data = noise(data_bytes, seed);
    // Samples of more than 8 bits take two bytes, so the 12-bit vector has 16-bit containers while
    // its "fmt " chunk still says 12.
    const uint32_t width = bits > 8 ? 2 : 1;
    bytes b;
    put_tag(b, "RIFF");
    put32(b, 0); // patched below
    put_tag(b, "WAVE");
    put_tag(b, "junk");
    // The size counts the three bytes of content and not the pad byte. A walker that forgets the
    // pad lands one byte early and misses "fmt ".
    put32(b, 3);
    put_tag(b, "abc");
    b.push_back(0); // pad byte
    put_tag(b, "fmt ");
    put32(b, 16);
    put16(b, 1);
    put16(b, channels);
    put32(b, 8000);
    put32(b, 8000 * channels * width);
    put16(b, channels * width);
    put16(b, bits);
    put_tag(b, "LIST");
    put32(b, 4);
    put_tag(b, "INFO");
    put_tag(b, "data");
    put32(b, static_cast<uint32_t>(data.size()));
    // No pad byte follows, even for the odd sizes 601 and 1603. With 1603 bytes of 16-bit data the
    // last byte is half a sample, so the vector has 801 samples and one byte over.
    b.insert(b.end(), data.begin(), data.end());
    // The RIFF size leaves out its own tag and size field. With 64 data bytes the file has 132
    // bytes and the field says 124.
    const uint32_t riff = static_cast<uint32_t>(b.size() - 8);
    for (int i = 0; i < 4; ++i)
        b[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
    return b;
}

// VOC 1.10 with a sound block, a silence block (skipped), an extended block
// governing a second sound block, and a continuation block.
bytes voc(uint32_t seed)
{
    bytes b;
    put_tag(b, "Creative Voice File");
    b.push_back(0x1A);
    // Offset of the first block: 19 characters, the byte 0x1A and three 16-bit fields make 26.
    // doc_samples starts its walk from this field and not from a constant.
    put16(b, 26);
    put16(b, 0x010A);
    put16(b, 0x1129);
    // The size field has three bytes, lowest first, and counts the body alone, so the next block
    // starts 4 + size bytes on. The first sound block has 302 bytes (0x12E) and is written as 2E
    // 01 00.
    auto block = [&](uint8_t type, const bytes &body) {
        b.push_back(type);
        b.push_back(static_cast<uint8_t>(body.size()));
        put16(b, static_cast<uint32_t>(body.size() >> 8));
        b.insert(b.end(), body.begin(), body.end());
    };
    // These two bytes stand before the samples inside the block and count towards its size; a
    // reader must skip them or it takes them for sound.
    bytes sound = {156, 0};
    const bytes s1 = noise(300, seed);
    sound.insert(sound.end(), s1.begin(), s1.end());
    block(1, sound);
    block(3, {0x10, 0x00, 156});  // silence: carries nothing
    block(8, {0x00, 0xD8, 0, 1}); // stereo, 8-bit
    bytes sound2 = {0xAA, 0xBB};  // time constant and pack, governed by the block before
    const bytes s2 = noise(200, seed + 1);
    sound2.insert(sound2.end(), s2.begin(), s2.end());
    block(1, sound2);
    // A continuation block has no leading bytes of its own: its samples start right after the size
    // field, and all 120 bytes of the body are samples.
    block(2, noise(120, seed + 2));
    // Type 0 ends the file and has no size field after it.
    b.push_back(0);
    return b;
}

// Chooses the palette and the pixel pattern of 8-bit pictures. A 24-bit picture has neither
// palette nor pattern, so the value passed for it makes no difference.
enum class palette_kind { grey, mapped };

// Bitmap with a header of 12 (OS/2 1.x) or 40 (Windows 3.x) bytes. 24-bit
// pixels are noise; 8-bit pixels show a few smooth areas over a palette whose
// upper entries no pixel uses.
bytes bmp(uint32_t header_size, uint32_t bits, int32_t width, int32_t height, palette_kind kind,
          uint32_t seed)
{
    // Palette entries are blue, green, red in the 12-byte header's format and have a fourth, zero
    // byte in the other. Both the size of the palette and the start of the pixels depend on it.
    const uint32_t entry = header_size == 12 ? 3 : 4;
    const uint32_t palette = bits == 8 ? 256 * entry : 0;
    const uint32_t row =
        bits == 24 ? 3 * static_cast<uint32_t>(width) : static_cast<uint32_t>(width);
    // Rows are padded to a multiple of four bytes. 13 pixels at 24 bits make 39 bytes and a stride
    // of 40; 30 pixels at 8 bits give 32.
    const uint32_t stride = (row + 3) & ~3u;
    const uint32_t pixel_pos = 14 + header_size + palette;
    // A negative height marks rows stored from the top down; the number of rows is its magnitude.
    // The sign itself goes into the header, where -4 is written as 0xFFFFFFFC.
    const uint32_t rows = static_cast<uint32_t>(height < 0 ? -height : height);
    bytes b;
    put_tag(b, "BM");
    put32(b, pixel_pos + stride * rows);
    put32(b, 0);
    put32(b, pixel_pos);
    put32(b, header_size);
    if (header_size == 12) {
        put16(b, static_cast<uint32_t>(width));
        put16(b, static_cast<uint32_t>(height));
        put16(b, 1);
        put16(b, bits);
    } else {
        put32(b, static_cast<uint32_t>(width));
        put32(b, static_cast<uint32_t>(height));
        put16(b, 1);
        put16(b, bits);
        put32(b, 0);
        put32(b, stride * rows);
        put32(b, 2835);
        put32(b, 2835);
        put32(b, bits == 8 ? 256 : 0);
        put32(b, 0);
    }
    xorshift g{seed};
    if (bits == 8) {
        for (uint32_t i = 0; i < 256; ++i) {
            // For the grey kind entry i holds i in all three colours. That is the very test by
            // which doc_samples tells a grey picture from a colour-mapped one, so one differing
            // entry would change how the bits are read.
            uint8_t blue = static_cast<uint8_t>(i), green = blue, red = blue;
            if (kind == palette_kind::mapped) {
                // sixteen colours in use: hues around a wheel, two shades each
                blue = static_cast<uint8_t>(i < 16 ? 40 + 12 * i : 0);
                green = static_cast<uint8_t>(i < 16 ? 200 - 9 * i : 0);
                red = static_cast<uint8_t>(i < 16 ? (i * 97) % 256 : 0);
            }
            // Red goes in third, which is why doc_samples looks at offset 2 of an entry. In the
            // mapped palette red is i * 97 modulo 256, so for the sixteen used entries its lowest
            // bit equals that of i: entry 3 has red 35, entry 4 has 132.
            b.push_back(blue);
            b.push_back(green);
            b.push_back(red);
            if (entry == 4) b.push_back(0);
        }
    }
    for (uint32_t y = 0; y < rows; ++y) {
        for (uint32_t x = 0; x < row; ++x) {
            // Here x counts bytes, so a 24-bit pixel takes three draws. The grey pattern is a
            // slope with noise of 0 to 2, wrapping at 256. The mapped one picks one of eight pairs
            // of entries and then one of the pair: x = 7, y = 3 gives (2 + 1) * 2, so entry 6 or 7
            // and never one above 15.
            if (bits == 24)
                b.push_back(g.next());
            else if (kind == palette_kind::grey)
                b.push_back(static_cast<uint8_t>((x * 7 + y * 5 + g.next() % 3) & 0xFF));
            else
                b.push_back(static_cast<uint8_t>(((x / 3 + y / 2) % 8) * 2 + (g.next() & 1)));
        }
        for (uint32_t p = row; p < stride; ++p)
            b.push_back(0xEE); // padding, never a sample
    }
    return b;
}

// ---- PNG, from fixed bytes alone: stored deflate blocks, own CRC and Adler-32 --

uint32_t crc32_of(const bytes &b, size_t from, size_t to)
{
    // The usual reflected CRC-32, one bit at a time: it starts from all ones and is inverted at
    // the end, as PNG requires. The range includes from and excludes to.
    uint32_t c = 0xFFFFFFFF;
    for (size_t i = from; i < to; ++i) {
        c ^= b[i];
        for (int k = 0; k < 8; ++k)
            c = c & 1 ? 0xEDB88320 ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

// Highest byte first, as PNG and the zlib trailer store numbers; put32 would write the reverse.
void put_be(bytes &b, uint32_t v)
{
    for (int i = 3; i >= 0; --i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void png_put_chunk(bytes &f, const char *type, const bytes &data)
{
    put_be(f, static_cast<uint32_t>(data.size()));
    // Marked after the length has been written, because the CRC covers the type and the data but
    // not the length. With empty data, as for IEND, it still covers the four type characters.
    const size_t start = f.size();
    put_tag(f, type);
    f.insert(f.end(), data.begin(), data.end());
    put_be(f, crc32_of(f, start, f.size()));
}

// A zlib stream of stored blocks.
bytes stored_zlib(const bytes &raw)
{
    // The two header bytes of the zlib format; read as one big-endian number they must be a
    // multiple of 31, and 0x7801 is 31 * 991.
    bytes z = {0x78, 0x01};
    size_t at = 0;
    // The body runs at least once, so empty input still gets a final block, without which the
    // stream would be incomplete. A stored block can hold at most 65535 bytes because its length
    // field has 16 bits.
    do {
        const size_t n = raw.size() - at < 65535 ? raw.size() - at : 65535;
        // The lowest bit marks the last block and the next two, being 0, mean stored. The length
        // starts on a byte boundary, so the header takes a whole byte.
        z.push_back(at + n == raw.size() ? 1 : 0);
        put16(z, static_cast<uint32_t>(n));
        // The length is repeated with its bits inverted, and an inflater rejects the block if the
        // two disagree: 300 is 0x012C, followed by 0xFED3.
        put16(z, static_cast<uint32_t>(~n & 0xFFFF));
        z.insert(z.end(), raw.begin() + static_cast<long>(at),
                 raw.begin() + static_cast<long>(at + n));
        at += n;
    } while (at < raw.size());
    // Adler-32 over the uncompressed bytes, not over the blocks: a sums the bytes from 1, b sums
    // the values of a, both modulo 65521. The trailer is big-endian although the block lengths are
    // little-endian.
    uint32_t a = 1, b = 0;
    for (uint8_t v : raw) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    put_be(z, b << 16 | a);
    return z;
}

// A picture of the colour type and depth with a text chunk before the pixels
// and a time chunk after them; with alpha every fifth pixel is transparent.
// Rows carry filter byte 0, except every third row filtered with sub.
bytes png(uint8_t colour, uint8_t depth, uint32_t width, uint32_t height, uint32_t seed)
{
    const uint32_t channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
    // Works for depths 8 and 16 only; a smaller depth would give 0 bytes per sample and so empty
    // rows.
    const uint32_t bytes_per = depth / 8, pixel = channels * bytes_per;
    xorshift g{seed};
    bytes raw;
    for (uint32_t y = 0; y < height; ++y) {
        bytes row;
        for (uint32_t x = 0; x < width; ++x) {
            // Palette indices are kept below 12 because the PLTE chunk below has twelve entries; a
            // higher one would point past the palette.
            for (uint32_t c = 0; c < pixel; ++c)
                row.push_back(colour == 3 ? static_cast<uint8_t>(g.next() % 12) : g.next());
            const bool alpha = colour == 4 || colour == 6;
            // Alpha comes last in a pixel, so its bytes are overwritten at the end of the row so
            // far. Setting the lowest bit keeps the others from being 0 by chance, which would
            // make more pixels transparent than every fifth. At width 17, pixels 2, 7 and 12 of
            // row 0 and pixel 0 of row 1 are transparent.
            for (uint32_t k = 0; alpha && k < bytes_per; ++k)
                row[row.size() - 1 - k] =
                    (y * width + x) % 5 == 2 ? 0 : row[row.size() - 1 - k] | 1;
        }
        // Rows 1, 4, 7 and so on hold differences from the byte one pixel to the left, modulo 256.
        // The first pixel has no left neighbour and goes in as it is. The differences are taken
        // from the unfiltered row, as a decoder adds to bytes already restored.
        const bool sub = y % 3 == 1;
        raw.push_back(sub ? 1 : 0);
        for (size_t i = 0; i < row.size(); ++i)
            raw.push_back(sub && i >= pixel ? static_cast<uint8_t>(row[i] - row[i - pixel])
                                            : row[i]);
    }
    bytes f = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    bytes ihdr;
    put_be(ihdr, width);
    put_be(ihdr, height);
    ihdr.push_back(depth);
    ihdr.push_back(colour);
    // Compression, filter and interlace method, all 0. Without interlacing the rows follow each
    // other in one pass, and doc_samples counts on that.
    ihdr.push_back(0);
    ihdr.push_back(0);
    ihdr.push_back(0);
    png_put_chunk(f, "IHDR", ihdr);
    bytes text;
    put_tag(text, "Title");
    text.push_back(0);
    put_tag(text, "vector");
    png_put_chunk(f, "tEXt", text);
    // The palette has to come before IDAT. Red comes first in an entry here, unlike in a BMP, and
    // 30 + 17 * e is odd just when e is odd, so neighbouring entries differ in the bit that
    // carries data.
    if (colour == 3) {
        bytes plte;
        for (uint32_t e = 0; e < 12; ++e) {
            plte.push_back(static_cast<uint8_t>(30 + 17 * e));
            plte.push_back(static_cast<uint8_t>(200 - 11 * e));
            plte.push_back(static_cast<uint8_t>((e * 71) % 256));
        }
        png_put_chunk(f, "PLTE", plte);
    }
    png_put_chunk(f, "IDAT", stored_zlib(raw));
    png_put_chunk(f, "tIME", {0x07, 0xE9, 12, 26, 1, 2, 3});
    png_put_chunk(f, "IEND", {});
    return f;
}

// Text with every fifth byte replaced by noise, so that a payload has byte values beyond ASCII
// too. The text index runs on past the replaced bytes, so the 'r' at index 4 is lost. The 37
// characters repeat without their terminating zero.
bytes text_payload(size_t n, uint32_t seed)
{
    static const char words[] = "Nimbrook hides, it does not encrypt. ";
    bytes p(n);
    xorshift g{seed};
    for (size_t i = 0; i < n; ++i)
        p[i] = i % 5 == 4 ? g.next() : static_cast<uint8_t>(words[i % (sizeof words - 1)]);
    return p;
}

// ---- The vectors ------------------------------------------------------------------

struct vector_case {
    const char *name;                 // file name in tests/vectors/
    // Functions and not stored bytes, so the carriers and payloads are built when a test asks.
    // Tests call them more than once and compare the results, so they must give the same bytes
    // each time.
    std::function<bytes()> cover;     // the carrier before hiding
    std::function<bytes()> payload;   // what is hidden
    std::vector<std::string> options; // switches of the hiding run
    const char *sha256;               // of the file after hiding
};

const std::vector<vector_case> &vector_cases()
{
    static const std::vector<vector_case> cases = {
        {"wav8_mono.wav",
         [] { return wav(8, 1, 601, 11); },
         [] { return text_payload(73, 1); },
         {},
         "30a15c2879793dfae707504a08bc40bf82207a6ecc09050158700739029bae16"},
        {"wav16_stereo.wav",
         [] { return wav(16, 2, 1603, 12); },
         [] { return text_payload(300, 2); },
         {},
         "dd9f8a62f9a55fba92ac75b68ec466dc9554e071254757c9c89caeffe26e3df8"},
        {"wav12_rewritten.wav",
         [] { return wav(12, 1, 400, 13); },
         [] { return text_payload(5, 3); },
         {},
         "66e92bba7e6c65907f7f40a133ddfbad20b2e256f3ddde47e2242f73486c2818"},
        {"wav8_empty_payload.wav",
         [] { return wav(8, 1, 64, 14); },
         [] { return bytes{}; },
         {},
         "0470a80bfe9372c0b2d9f3550fd215e1c58fbb850feef01132c8209e8cee207e"},
        {"voc8.voc",
         [] { return voc(21); },
         [] { return text_payload(70, 4); },
         {},
         "0f64d4b11cb637e2fb6678658d923df25c68497c59bdb768408ed0208c1b60a8"},
        {"bmp24_win3.bmp",
         [] { return bmp(40, 24, 13, 7, palette_kind::grey, 31); },
         [] { return text_payload(64, 5); },
         {},
         "1416b9b8ff8854846ce0f892532e344ed10b32ac123862f58c1d0f7d27bdb142"},
        {"bmp24_win3_top_down.bmp",
         [] { return bmp(40, 24, 5, -4, palette_kind::grey, 32); },
         [] { return text_payload(10, 6); },
         {},
         "db516ab770f4201cb6bd66aa893b3cd7ff2245bbdf6d6ef367f1b83497899bbf"},
        {"bmp24_os2v1.bmp",
         [] { return bmp(12, 24, 6, 5, palette_kind::grey, 33); },
         [] { return text_payload(20, 7); },
         {},
         "754466da1fbabbb0d9d9d627ff3e4dba719fb56333bc1fa02872dea97422e8c5"},
        {"bmp8_grey.bmp",
         [] { return bmp(40, 8, 30, 9, palette_kind::grey, 34); },
         [] { return text_payload(63, 8); },
         {},
         "53c1659f94c9de9479d08a9948b15293923ce5cef5b797aa32d97cf282fb875d"},
        {"bmp8_mapped.bmp",
         [] { return bmp(40, 8, 24, 16, palette_kind::mapped, 41); },
         [] { return text_payload(40, 9); },
         {},
         "bfb566cf806060755742ce062b07b9e3b1a9c59c51db11d4787fa5508faa62ae"},
        {"bmp8_mapped_nc_nu.bmp",
         [] { return bmp(40, 8, 24, 16, palette_kind::mapped, 42); },
         [] { return text_payload(20, 10); },
         {"-nc", "-nu"},
         "e1d4ba3a05a58e17311262009e6a986bba112d90e0cda362bbb7ad2d929f46ab"},
        {"bmp8_mapped_u.bmp",
         [] { return bmp(40, 8, 24, 16, palette_kind::mapped, 43); },
         [] { return text_payload(24, 11); },
         {"-u"},
         "c9b8b955b9a1cd287fef270e826e0628b64ca179014273575a19f59868ed3e02"},
        {"bmp8_mapped_os2v1.bmp",
         [] { return bmp(12, 8, 20, 10, palette_kind::mapped, 44); },
         [] { return text_payload(15, 12); },
         {},
         "00481659b7eba959af7d400c2f2c8c66cd4947c3981c16a77fcd27e37b734924"},
        // The PNG vectors' bytes after hiding depend on zlib's deflate output
        // too (zlib 1.2.13 here); their extraction does not.
        {"png_rgb8.png",
         [] { return png(2, 8, 21, 13, 51); },
         [] { return text_payload(150, 13); },
         {},
         "489acd5776a8c00df0e719590eeb20128ba98ddd56b7283be5b7432d125a3217"},
        {"png_rgba16.png",
         [] { return png(6, 16, 11, 9, 52); },
         [] { return text_payload(90, 14); },
         {},
         "9f95571b47b33761193ed5ebe01ed5ead68e304606b05cbf2e7bf312e526f553"},
        {"png_grey_alpha8.png",
         [] { return png(4, 8, 17, 8, 53); },
         [] { return text_payload(20, 15); },
         {},
         "3eada694af9c67eac72bc15610a0fbb6af31efd01ebf55e237ef81b2fcc2b4ae"},
        {"png_mapped.png",
         [] { return png(3, 8, 24, 14, 54); },
         [] { return text_payload(30, 16); },
         {},
         "c9ac546b342aaff8d35fd201731b10c3f8bfa942baea42143096faa62239cebc"},
    };
    // a build without PNG support refuses PNG pictures: their vectors wait
    static const std::vector<vector_case> carried = [] {
        std::vector<vector_case> kept;
        // PNG cases are recognised by their name alone, so a new one must start with "png_" or it
        // would be run in builds that refuse PNG.
        for (const vector_case &c : cases)
            if (nimbrook::png_available() || std::string(c.name).rfind("png_", 0) != 0)
                kept.push_back(c);
        return kept;
    }();
    return carried;
}

// Points into the source tree, not the build directory, so writing to such a path replaces a
// checked-in file.
std::string vector_path(const char *name)
{
    return std::string(NIMBROOK_SOURCE_DIR) + "/tests/vectors/" + name;
}

// Hides the case's payload in a fresh copy of its cover; returns the file.
bytes hide_case(const vector_case &c)
{
    const std::string dir = temp_dir();
    const std::string media = dir + "/" + c.name;
    const std::string secret = dir + "/payload";
    write_file(media, c.cover());
    write_file(secret, c.payload());
    std::vector<std::string> args = {"-q"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(media);
    args.push_back(secret);
    const run_result r = run_nimbrook(args);
    // A failed run does not stop here: gtest's fatal ASSERT needs a function returning void. The
    // media file is returned as it stands, and the callers compare its digest.
    EXPECT_EQ(r.status, exit_ok) << r.err;
    return read_file(media);
}

// ---- A reader written from docs/format.md alone -----------------------------------

struct carrier {
    // One value per place that can carry data, in the order in which the hidden bits are read.
    // doc_extract looks only at the low bits of each.
    std::vector<uint32_t> samples;
    // The most bits a sample can carry, 1, 2 or 4 by format. It bounds the payload; how many bits
    // each sample really has follows from the length.
    int density = 0;
};

// Reads width bytes, lowest first, by going down from the highest: 2E 01 becomes 0x01 and then
// 0x012E, 302. Widths up to 4 fit the result. at() throws on a truncated file, so the test fails
// and nothing is read past the end.
uint32_t le(const bytes &f, size_t at, int width)
{
    uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = v << 8 | f.at(at + static_cast<size_t>(i));
    return v;
}

// Picks the format by the first byte and takes anything unknown for a BMP. The walk must visit the
// samples in exactly the order used for hiding, as one sample too many or too few shifts every bit
// after it.
carrier doc_samples(const bytes &f)
{
    carrier c;
    if (f.at(0) == 'R') { // RIFF WAVE
        const size_t end = le(f, 4, 4) + size_t{8};
        size_t pos = 12, width = 0;
        bool seen_fmt = false;
        while (pos < end) {
            const std::string tag(f.begin() + static_cast<long>(pos),
                                  f.begin() + static_cast<long>(pos) + 4);
            const size_t n = le(f, pos + 4, 4);
            // The first "fmt " chunk counts, and a "data" chunk before it is passed over, because
            // the sample width is not known until then. Several data chunks would be joined into
            // one run of samples.
            if (!seen_fmt && tag == "fmt ") {
                seen_fmt = true;
                const uint32_t bits = le(f, pos + 8 + 14, 2);
                width = bits == 8 ? 1 : 2;
                c.density = bits == 8 ? 1 : 4;
            } else if (seen_fmt && tag == "data") {
                // A data chunk without one whole sample ends the walk. Otherwise an incomplete
                // sample at the end is left out by the division: 1603 bytes at width 2 give 801.
                if (n / width == 0) break;
                for (size_t i = 0; i < n / width; ++i)
                    c.samples.push_back(le(f, pos + 8 + i * width, static_cast<int>(width)));
            }
            // Skips the pad byte of an odd chunk: "junk" with 3 bytes takes 8 + 3 + 1 = 12. After
            // an odd last chunk without a pad, pos ends one past end, which still stops the loop.
            pos += 8 + n + (n & 1);
        }
    } else if (f.at(0) == 'C') { // Creative Voice File
        c.density = 1;
        size_t pos = le(f, 20, 2);
        for (;;) {
            const uint8_t type = f.at(pos);
            if (type == 0) break;
            const size_t n = le(f, pos + 1, 3);
            size_t first = 0, count = 0;
            // Sound samples start after the 4 bytes of block head and the two leading bytes; a
            // continuation has the head alone. Other types leave count at 0 and are stepped over,
            // while a sound or continuation block without samples ends the walk.
            if (type == 1 && n >= 2) first = pos + 6, count = n - 2;
            if (type == 2) first = pos + 4, count = n;
            if ((type == 1 || type == 2) && count == 0) break;
            for (size_t i = 0; i < count; ++i)
                c.samples.push_back(f.at(first + i));
            pos += 4 + n;
        }
    } else if (f.at(0) == 0x89) { // PNG: big-endian chunks, rows in one zlib stream
        auto be = [&](size_t at) {
            return uint32_t{f.at(at)} << 24 | uint32_t{f.at(at + 1)} << 16 |
                   uint32_t{f.at(at + 2)} << 8 | uint32_t{f.at(at + 3)};
        };
        uint32_t width = 0, height = 0, depth = 0, colour = 0;
        bytes idat, plte;
        for (size_t pos = 8; pos < f.size();) {
            const size_t n = be(pos);
            const std::string type(f.begin() + static_cast<long>(pos) + 4,
                                   f.begin() + static_cast<long>(pos) + 8);
            const size_t d = pos + 8;
            if (type == "IHDR")
                width = be(d), height = be(d + 4), depth = f.at(d + 8), colour = f.at(d + 9);
            if (type == "PLTE")
                plte.assign(f.begin() + static_cast<long>(d), f.begin() + static_cast<long>(d + n));
            // The pieces are joined before inflating, since a PNG may cut its one zlib stream at
            // any byte into several IDAT chunks.
            if (type == "IDAT")
                idat.insert(idat.end(), f.begin() + static_cast<long>(d),
                            f.begin() + static_cast<long>(d + n));
            // Steps over the data and the 4-byte CRC, which this reader does not check.
            pos = d + n + 4;
        }
        const size_t channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
        const size_t bytes_per = depth / 8, pixel = channels * bytes_per, row = width * pixel;
        // Every row has one filter byte in front. The 21 by 13 picture with 8-bit RGB has rows of
        // 63 bytes and so inflates to 64 * 13 = 832.
        uLongf raw_len = static_cast<uLongf>((row + 1) * height);
        bytes raw(raw_len);
        EXPECT_EQ(uncompress(raw.data(), &raw_len, idat.data(), static_cast<uLong>(idat.size())),
                  Z_OK);
        bytes rows(row * height);
        for (size_t y = 0; y < height; ++y) {
            const uint8_t type = raw[y * (row + 1)];
            for (size_t i = 0; i < row; ++i) {
                // The neighbours come from rows, the restored bytes, and not from raw, so the
                // loops must go down and to the right. Neighbours outside the picture count as 0.
                const int a = i >= pixel ? rows[y * row + i - pixel] : 0;
                const int b = y > 0 ? rows[(y - 1) * row + i] : 0;
                const int up_left = y > 0 && i >= pixel ? rows[(y - 1) * row + i - pixel] : 0;
                // Filter type 4 predicts with whichever neighbour is nearest to a + b - up_left,
                // and on a tie prefers left, then up. With a = 10, b = 20 and up_left = 12, p is
                // 18, the distances are 8, 2 and 6, and b is used.
                const int p = a + b - up_left, pa = std::abs(p - a), pb = std::abs(p - b),
                          pc = std::abs(p - up_left);
                const int pred = type == 1   ? a
                                 : type == 2 ? b
                                 : type == 3 ? (a + b) / 2
                                 : type == 4 ? (pa <= pb && pa <= pc ? a
                                                : pb <= pc           ? b
                                                                     : up_left)
                                             : 0;
                rows[y * row + i] = static_cast<uint8_t>(raw[y * (row + 1) + 1 + i] + pred);
            }
        }
        c.density = colour == 3 ? 1 : depth == 16 ? 4 : 2;
        const bool alpha = colour == 4 || colour == 6;
        // Alpha is the last channel and carries nothing. The set of skipped pixels therefore does
        // not depend on the hidden bits, and the reader can find it from the file after hiding.
        const size_t carried = alpha ? channels - 1 : channels;
        for (size_t at = 0; at < rows.size(); at += pixel) {
            auto sample = [&](size_t k) {
                const size_t i = at + k * bytes_per;
                return bytes_per == 2 ? uint32_t{rows[i]} << 8 | rows[i + 1] : uint32_t{rows[i]};
            };
            if (alpha && sample(channels - 1) == 0) continue; // transparent: no samples
            for (size_t k = 0; k < carried; ++k)
                c.samples.push_back(colour == 3 ? plte.at(3 * size_t{rows[at]}) & 1u : sample(k));
        }
    } else { // BMP
        // The header size decides the layout of everything after it: with 12 the width and height
        // are 16-bit fields and the later offsets move forward.
        const size_t pixels = le(f, 10, 4), header = le(f, 14, 4);
        const bool os2v1 = header == 12;
        const int32_t width = static_cast<int32_t>(le(f, 18, os2v1 ? 2 : 4));
        const int32_t height = static_cast<int32_t>(le(f, os2v1 ? 20 : 22, os2v1 ? 2 : 4));
        const uint32_t bits = le(f, os2v1 ? 24 : 28, 2);
        const size_t row = bits == 24 ? 3 * static_cast<size_t>(width) : static_cast<size_t>(width);
        const size_t stride = (row + 3) & ~size_t{3};
        const size_t rows = static_cast<size_t>(height < 0 ? -height : height);
        const size_t entry = os2v1 ? 3 : 4, table = 14 + header;
        // Grey only if all 256 entries hold their own index in all three colours; the mapped
        // palette already fails at entry 0, whose blue is 40. The answer decides between two low
        // bits of the pixel and one bit by way of the palette.
        bool grey = bits == 8;
        for (size_t e = 0; grey && e < 256; ++e)
            for (size_t k = 0; k < 3; ++k)
                grey = grey && f.at(table + entry * e + k) == e;
        c.density = bits == 24 || grey ? 2 : 1;
        // Rows are taken in file order, whether the picture is stored bottom-up or top-down, and x
        // stops at row so that the padding is left out.
        for (size_t y = 0; y < rows; ++y)
            for (size_t x = 0; x < row; ++x) {
                const uint8_t v = f.at(pixels + y * stride + x);
                // colour-mapped: the bit is the parity of the entry, its red byte's lowest bit
                c.samples.push_back(c.density == 1 ? (f.at(table + entry * v + 2) & 1u) : v);
            }
    }
    return c;
}

bytes doc_extract(const bytes &file)
{
    static const uint8_t u[8] = {0xFF, 0xA9, 0x9A, 0xF0, 0xB6, 0xD1, 0x2A, 0xC2};
    const carrier c = doc_samples(file);
    const size_t n = c.samples.size();
    // Holds the stored byte before the current one, starting from a fixed value. Each decoded byte
    // depends on it, so bytes must be decoded in order and the payload goes on from where the
    // prefix ended.
    uint8_t prev = 0xC3;
    auto unwhiten = [&](uint32_t y) {
        // Each set bit of the stored byte adds one table entry by exclusive or. At the start 0xC5
        // ^ 0xC3 is 0x06, so a stored 0 decodes to 0x06, and a stored 1 to 0x06 ^ 0xFF = 0xF9.
        uint8_t x = static_cast<uint8_t>(0xC5 ^ prev);
        for (int i = 0; i < 8; ++i)
            if (y >> i & 1) x ^= u[i];
        prev = static_cast<uint8_t>(y);
        return x;
    };
    // The prefix uses one bit of each sample, lowest bit of the byte first, whatever the density
    // is, since the spread of the payload bits cannot be worked out before the length is known.
    size_t at = 0;
    auto prefix_byte = [&] {
        uint32_t y = 0;
        for (int i = 0; i < 8; ++i)
            y |= (c.samples.at(at++) & 1u) << i;
        return unwhiten(y);
    };
    // The first byte tells how many bytes the length takes. Each form starts where the shorter one
    // ends: one byte covers 0 to 63, two cover 64 to 41023, three 41024 to 1089599, four the rest.
    // A length of 300 is stored as 300 - 64 = 236, the bytes 40 EC, so v becomes 236 and 64 is
    // added back. Payloads of 63 and 64 bytes in the table sit on both sides of the first step.
    const uint64_t first = prefix_byte();
    const size_t m = first < 0x40 ? 1 : first < 0xE0 ? 2 : first < 0xF0 ? 3 : 4;
    uint64_t v = first - (m == 1 ? 0 : m == 2 ? 0x40 : m == 3 ? 0xE0 : 0xF0);
    for (size_t i = 1; i < m; ++i)
        v = v << 8 | prefix_byte();
    const uint64_t length = v + (m == 1 ? 0 : m == 2 ? 64 : m == 3 ? 41024 : 1089600);
    EXPECT_LE(length, (n - m) * static_cast<uint64_t>(c.density) / 8);

    const uint64_t slots = n - 8 * m, bits = 8 * length;
    // Spreads the payload bits evenly over the remaining samples by carrying a remainder. With 5
    // slots and 8 bits, acc starts at 2 and the samples hold 2, 1, 2, 1 and 2 bits. Starting at
    // slots / 2 and staying below slots, acc makes the counts add up to exactly bits. The loop's
    // check of slots > 0 guards the division.
    uint64_t acc = slots / 2, buf = 0;
    int held = 0;
    bytes out;
    for (size_t i = 8 * m; i < n && slots > 0; ++i) {
        // May be 0: with an empty payload every sample gets no bits, and with 584 bits in the 585
        // slots of the 8-bit mono WAV one sample in the middle is left out.
        const uint64_t q = (acc + bits) / slots;
        acc = (acc + bits) % slots;
        // The new bits go above those already held, so the first sample supplies the lowest bits
        // of a byte. A byte can straddle samples, which is why the rest stays in buf for the next
        // round.
        buf |= (c.samples[i] & ((1u << q) - 1)) << held;
        held += static_cast<int>(q);
        while (held >= 8) {
            out.push_back(unwhiten(buf & 0xFF));
            buf >>= 8;
            held -= 8;
        }
    }
    EXPECT_EQ(out.size(), length);
    return out;
}

// ---- Tests ------------------------------------------------------------------------

TEST(Vectors, Sha256MatchesKnownDigests)
{
    // Checks the digest function by itself, so that a failing pinned digest points at the files
    // and not at the hashing. The three inputs are empty, shorter than a block, and 56 bytes long,
    // where the length spills into a second block.
    EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string abc = "abc";
    EXPECT_EQ(sha256_hex(bytes(abc.begin(), abc.end())),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(sha256_hex(bytes(two_blocks.begin(), two_blocks.end())),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Vectors, HidingWritesThePinnedBytes)
{
    // The variable counts as set even when it is empty. Tests that run after this one compare the
    // new files with the digests compiled in, so after a layout change they fail until the printed
    // table is copied in and the tests are rebuilt.
    if (std::getenv("NIMBROOK_WRITE_VECTORS") != nullptr) {
        for (const vector_case &c : vector_cases()) {
            const bytes hidden = hide_case(c);
            write_file(vector_path(c.name), hidden);
            write_file(vector_path(c.name) + ".secret", c.payload());
            std::printf("        %-28s %s\n", c.name, sha256_hex(hidden).c_str());
        }
        GTEST_SKIP() << "vectors written to tests/vectors/";
    }
    for (const vector_case &c : vector_cases()) {
        SCOPED_TRACE(c.name);
        const bytes cover = c.cover();
        const bytes hidden = hide_case(c);
        // a PNG picture is compressed anew; every other carrier keeps its size
        if (cover.at(0) != 0x89) {
            EXPECT_EQ(hidden.size(), cover.size());
        }
        EXPECT_EQ(sha256_hex(hidden), c.sha256);
    }
}

TEST(Vectors, CheckedInFilesExtractToTheirPayloads)
{
    for (const vector_case &c : vector_cases()) {
        SCOPED_TRACE(c.name);
        const bytes file = read_file(vector_path(c.name));
        // Fatal, so that a damaged file is reported as such and not as a failure to extract. It
        // also ends the test, leaving the later cases unchecked.
        ASSERT_EQ(sha256_hex(file), c.sha256) << "the checked-in vector was changed";
        const std::string media = temp_dir() + "/" + c.name;
        write_file(media, file);
        // Without an output name the payload goes to standard output, where r.out picks it up. The
        // run works on a copy, so the checked-in file stays as it is.
        const run_result r = run_nimbrook({"-x", "-q", media});
        EXPECT_EQ(r.status, exit_ok) << r.err;
        const bytes expected = read_file(vector_path(c.name) + ".secret");
        // Ties the .secret file to the generator, so a vector and its payload cannot be exchanged
        // together unnoticed.
        EXPECT_EQ(expected, c.payload());
        EXPECT_EQ(r.out, std::string(expected.begin(), expected.end()));
    }
}

TEST(Vectors, ReaderFromTheLayoutDocumentAgrees)
{
    for (const vector_case &c : vector_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(doc_extract(read_file(vector_path(c.name))), c.payload());
    }
}

// ---- The keyed vector of -p -----------------------------------------------------

const char *const keyed_name = "keyed-24.bmp";
const char *const keyed_passphrase = "correct horse battery staple";
// Depends on the passphrase, the salt, the parameter set and the seeds of both cover and payload;
// changing one of them means writing the vector anew.
const char *const keyed_sha256 = "a220efcbe2819b577d8eef3e41fc0013bbe4dda498b6071c46a14446b52ef017";

// Hides the keyed vector's payload in its cover in this process, with the
// salt 00 01 .. 0F and the test parameter set (the harness's hooks), on
// threads threads.
bytes keyed_hide(int32_t threads)
{
    // Static, so that the pointer handed to the hook stays valid throughout the run. The hooks are
    // variables of this process, so the hide has to go through run_in_process; a separate program
    // would not see them.
    static const uint8_t salt[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const std::string dir = temp_dir();
    write_file(dir + "/m.bmp", bmp(40, 24, 64, 48, palette_kind::grey, 21));
    write_file(dir + "/in", text_payload(200, 22));
    setenv("NIMBROOK_PASSPHRASE", keyed_passphrase, 1);
    nimbrook::seal_test_salt = salt;
    nimbrook::keyed_threads = threads;
    const inprocess_result r = run_in_process({"-pq", dir + "/m.bmp", dir + "/in"});
    // Hooks and environment are put back before the status is checked, so a later run in this
    // process does not inherit a fixed salt, a thread count or a passphrase.
    nimbrook::seal_test_salt = nullptr;
    nimbrook::keyed_threads = 0;
    unsetenv("NIMBROOK_PASSPHRASE");
    EXPECT_EQ(r.status, exit_ok);
    return read_file(dir + "/m.bmp");
}

// The keyed layout pinned: the hide gives the checked-in bytes whatever the
// number of threads, the program extracts them (with the test parameter set),
// and so does the reader written from the layout document.
TEST(Vectors, KeyedVectorIsPinned)
{
    if (!nimbrook::seal_available()) GTEST_SKIP() << "built without libsodium (libsodium-dev)";
    // Done before looking at the environment variable, so the file written in that mode comes from
    // the same one-thread hide that the pinned digest is compared with.
    const bytes hidden = keyed_hide(1);
    if (std::getenv("NIMBROOK_WRITE_VECTORS") != nullptr) {
        write_file(vector_path(keyed_name), hidden);
        write_file(vector_path(keyed_name) + ".secret", text_payload(200, 22));
        std::printf("        %-28s %s\n", keyed_name, sha256_hex(hidden).c_str());
        GTEST_SKIP() << "vector written to tests/vectors/";
    }
    EXPECT_EQ(sha256_hex(hidden), keyed_sha256);
    // Hides a second time from scratch with eight threads; the bytes must not depend on how the
    // work is divided.
    EXPECT_TRUE(keyed_hide(8) == hidden);
    const bytes file = read_file(vector_path(keyed_name));
    ASSERT_EQ(sha256_hex(file), keyed_sha256) << "the checked-in vector was changed";
    const bytes payload = read_file(vector_path(keyed_name) + ".secret");
    EXPECT_EQ(payload, text_payload(200, 22));

    const std::string dir = temp_dir();
    write_file(dir + "/v.bmp", file);
    // The salt hook is null again by now, so this extraction runs without the fixed salt being
    // handed to it.
    setenv("NIMBROOK_PASSPHRASE", keyed_passphrase, 1);
    const inprocess_result r = run_in_process({"-xpq", dir + "/v.bmp", dir + "/out"});
    unsetenv("NIMBROOK_PASSPHRASE");
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(read_file(dir + "/out"), payload);

    // Last on purpose: where the Python reader cannot run, the checks above have already been made
    // and just this part is skipped.
    if (!have_keyed_reader()) GTEST_SKIP() << "no /usr/bin/python3 with nacl (python3-nacl)";
    const std::string reader = std::string(NIMBROOK_SOURCE_DIR) + "/tests/tools/keyed_reader.py";
    // The passphrase goes in through the environment of this one command and is quoted because it
    // contains spaces.
    EXPECT_EQ(run_shell("NIMBROOK_PASSPHRASE=" + shell_quote(keyed_passphrase) +
                        " /usr/bin/python3 " + shell_quote(reader) + " extract --set 0 " +
                        shell_quote(dir + "/v.bmp") + " " + shell_quote(dir + "/py")),
              0);
    EXPECT_EQ(read_file(dir + "/py"), payload);
}

} // namespace
