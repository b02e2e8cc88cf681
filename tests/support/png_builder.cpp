/*
 * Builds PNG files in memory and takes them apart again, so that a test can compare pictures and
 * chunks before and after a run. On the way out, rows get filter byte 0, are compressed into one
 * zlib stream and wrapped in chunks with a length and CRC. The decoder goes back the same way but
 * also accepts split IDAT data and all five row filters, leaving plain rows in the picture. The
 * sample helpers read those plain rows, so a decoded picture and a generated one can be treated
 * alike.
 */
#include "support/png_builder.h"

#include <zlib.h>

#include <stdexcept>

namespace nimbrook_test
{

// PNG numbers are big-endian, so the loop starts with the top byte.
static void put_be32(bytes &b, uint32_t v)
{
    for (int i = 3; i >= 0; --i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

static uint32_t be32(const bytes &b, size_t at)
{
    return uint32_t{b.at(at)} << 24 | uint32_t{b.at(at + 1)} << 16 | uint32_t{b.at(at + 2)} << 8 |
           uint32_t{b.at(at + 3)};
}

// The type should have four characters. The length field counts the data alone, so an empty IEND
// still takes 12 bytes with a length of 0.
bytes png_chunk(const std::string &type, const bytes &data)
{
    bytes c;
    put_be32(c, static_cast<uint32_t>(data.size()));
    put_text(c, type);
    put_bytes(c, data);
    // The CRC covers type and data but not the length, hence the skip of 4 bytes.
    const uLong crc = crc32(0, c.data() + 4, static_cast<uInt>(c.size() - 4));
    put_be32(c, static_cast<uint32_t>(crc));
    return c;
}

bytes png_ihdr_data(uint32_t width, uint32_t height, int depth, int colour, int interlace)
{
    bytes d;
    put_be32(d, width);
    put_be32(d, height);
    d.push_back(static_cast<uint8_t>(depth));
    d.push_back(static_cast<uint8_t>(colour));
    // Compression method and filter method, for which PNG defines only 0. With them the data has
    // its required 13 bytes.
    d.push_back(0);
    d.push_back(0);
    d.push_back(static_cast<uint8_t>(interlace));
    return d;
}

bytes png_file(const std::vector<bytes> &chunks)
{
    bytes f = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const bytes &c : chunks)
        put_bytes(f, c);
    return f;
}

int png_channels(int colour)
{
    switch (colour) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    // Grey (0) and palette index (3) have a single channel.
    default: return 1;
    }
}

// Bytes of a row without its filter byte, for depths 8 and 16; ten RGBA pixels at 16 bits make 10
// * 4 * 2 = 80. A depth below 8 would give 0.
size_t png_row_bytes(uint32_t width, int depth, int colour)
{
    return size_t{width} * static_cast<size_t>(png_channels(colour)) *
           static_cast<size_t>(depth / 8);
}

bytes png_pixel_stream(const png_picture &p)
{
    const size_t rb = png_row_bytes(p.width, p.depth, p.colour);
    bytes raw;
    for (uint32_t y = 0; y < p.height; ++y) {
        // Filter type 0, so the row bytes follow unchanged.
        raw.push_back(0);
        for (size_t i = 0; i < rb; ++i)
            raw.push_back(p.rows.at(y * rb + i));
    }
    uLongf n = compressBound(static_cast<uLong>(raw.size()));
    bytes z(n);
    // n goes in as the room available and comes back as the bytes written, which the resize below
    // relies on.
    if (compress2(z.data(), &n, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK)
        throw std::runtime_error("compress2 failed");
    z.resize(n);
    return z;
}

// The lists hold finished chunks, as png_chunk returns them. Those in before land between IHDR and
// PLTE, those in after between IDAT and IEND.
bytes build_png(const png_picture &p, const std::vector<bytes> &before,
                const std::vector<bytes> &after)
{
    std::vector<bytes> chunks;
    chunks.push_back(png_chunk("IHDR", png_ihdr_data(p.width, p.height, p.depth, p.colour)));
    for (const bytes &c : before)
        chunks.push_back(c);
    if (!p.plte.empty()) chunks.push_back(png_chunk("PLTE", p.plte));
    chunks.push_back(png_chunk("IDAT", png_pixel_stream(p)));
    for (const bytes &c : after)
        chunks.push_back(c);
    chunks.push_back(png_chunk("IEND", {}));
    return png_file(chunks);
}

png_picture make_png_picture(int colour, int depth, uint32_t width, uint32_t height, uint32_t seed)
{
    png_picture p;
    p.width = width;
    p.height = height;
    p.depth = depth;
    p.colour = colour;
    const size_t rb = png_row_bytes(width, depth, colour);
    p.rows = random_bytes(rb * height, seed);
    if (colour == 3) {
        p.plte = random_bytes(40 * 3, seed + 1);
        // The palette has 40 entries, so each index is brought below 40 to stay valid.
        for (uint8_t &v : p.rows)
            v = static_cast<uint8_t>(v % 40);
    }
    if (colour == 4 || colour == 6) {
        const size_t bytes_per = static_cast<size_t>(depth / 8);
        const size_t pixel = static_cast<size_t>(png_channels(colour)) * bytes_per;
        for (size_t at = 0, k = 0; at < p.rows.size(); at += pixel, ++k) {
            // Alpha is the last channel, so its bytes are addressed from the pixel's end. Pixels
            // 3, 10, 17 and so on become fully transparent; the others get an odd, hence nonzero,
            // alpha. That way both cases of png_carrying_samples occur.
            for (size_t b = 0; b < bytes_per; ++b)
                p.rows[at + pixel - 1 - b] = k % 7 == 3 ? 0 : p.rows[at + pixel - 1 - b] | 1;
        }
    }
    return p;
}

static int paeth(int a, int b, int c)
{
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    // Ties go to left, then up, then upper left, as PNG demands. For a = 10, b = 20, c = 15 the
    // estimate is 15, so c is chosen.
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// ok is set only at the very end; an early return leaves it unset and the picture possibly half
// filled, so callers must test it first.
png_decoded decode_png(const bytes &file)
{
    png_decoded d;
    if (file.size() < 8) return d;
    bytes idat;
    size_t pos = 8;
    bool end = false;
    // 12 is the smallest chunk: length, type and CRC around no data.
    while (!end && pos + 12 <= file.size()) {
        const uint32_t n = be32(file, pos);
        if (pos + 12 + n > file.size()) return d;
        png_chunk_view c;
        c.type.assign(file.begin() + static_cast<long>(pos) + 4,
                      file.begin() + static_cast<long>(pos) + 8);
        c.data.assign(file.begin() + static_cast<long>(pos) + 8,
                      file.begin() + static_cast<long>(pos) + 8 + n);
        const uLong crc = crc32(0, file.data() + pos + 4, n + 4);
        if (crc != be32(file, pos + 8 + n)) return d;
        if (c.type == "IHDR") {
            d.picture.width = be32(c.data, 0);
            d.picture.height = be32(c.data, 4);
            d.picture.depth = c.data.at(8);
            d.picture.colour = c.data.at(9);
        }
        if (c.type == "PLTE") d.picture.plte = c.data;
        // One zlib stream may be cut anywhere into several IDAT chunks, so it is joined before
        // inflating.
        if (c.type == "IDAT") put_bytes(idat, c.data);
        // Must read the type before the chunk is moved into the list.
        end = c.type == "IEND";
        d.chunks.push_back(std::move(c));
        pos += 12 + n;
    }
    if (!end) return d;
    png_picture &p = d.picture;
    const size_t rb = png_row_bytes(p.width, p.depth, p.colour);
    uLongf n = static_cast<uLongf>((rb + 1) * p.height);
    bytes raw(n);
    // The buffer has exactly the size the header implies: a longer stream makes uncompress fail, a
    // shorter one leaves n too small.
    if (uncompress(raw.data(), &n, idat.data(), static_cast<uLong>(idat.size())) != Z_OK ||
        n != raw.size())
        return d;
    // Filters look back one whole pixel, not one byte: 6 bytes for 16-bit RGB.
    const size_t bpp = static_cast<size_t>(png_channels(p.colour) * (p.depth / 8));
    p.rows.assign(rb * p.height, 0);
    for (size_t y = 0; y < p.height; ++y) {
        const uint8_t type = raw[y * (rb + 1)];
        const uint8_t *f = raw.data() + y * (rb + 1) + 1;
        uint8_t *row = p.rows.data() + y * rb;
        const uint8_t *up = y > 0 ? row - rb : nullptr;
        for (size_t i = 0; i < rb; ++i) {
            // Neighbours come from rows already restored, not from the filtered bytes; outside the
            // picture they count as 0.
            const int a = i >= bpp ? row[i - bpp] : 0, b = up ? up[i] : 0,
                      c = up && i >= bpp ? up[i - bpp] : 0;
            int pred = 0;
            switch (type) {
            case 0: pred = 0; break;
            case 1: pred = a; break;
            case 2: pred = b; break;
            case 3: pred = (a + b) / 2; break;
            case 4: pred = paeth(a, b, c); break;
            default: return d;
            }
            // Filter sums wrap modulo 256: 200 + 100 gives 44.
            row[i] = static_cast<uint8_t>(f[i] + pred);
        }
    }
    d.ok = true;
    return d;
}

// Reduces the chunk list to what should survive hiding. A run of IDAT chunks becomes one, and IDAT
// and PLTE lose their data, so a new split, pixel change or palette change makes no difference;
// other chunks keep type and content.
std::vector<png_chunk_view> png_kept_chunks(const png_decoded &d)
{
    std::vector<png_chunk_view> kept;
    for (const png_chunk_view &c : d.chunks) {
        if (c.type == "IDAT" && !kept.empty() && kept.back().type == "IDAT") continue;
        kept.push_back(c.type == "IDAT" || c.type == "PLTE" ? png_chunk_view{c.type, {}} : c);
    }
    return kept;
}

bool operator==(const png_chunk_view &a, const png_chunk_view &b)
{
    return a.type == b.type && a.data == b.data;
}

// Lists the samples in walk order. A palette pixel yields the low bit of its entry's red byte,
// since its index may change while that bit counts; other types yield the full sample value.
std::vector<uint32_t> png_carrying_samples(const png_picture &p)
{
    std::vector<uint32_t> s;
    const size_t bytes_per = static_cast<size_t>(p.depth / 8);
    const size_t channels = static_cast<size_t>(png_channels(p.colour));
    const bool alpha = p.colour == 4 || p.colour == 6;
    const size_t colour = alpha ? channels - 1 : channels;
    auto sample = [&](size_t at) {
        return bytes_per == 2 ? uint32_t{p.rows[at]} << 8 | p.rows[at + 1] : uint32_t{p.rows[at]};
    };
    for (size_t at = 0; at < p.rows.size(); at += channels * bytes_per) {
        // A fully transparent pixel carries nothing, so all its colour samples are left out.
        if (alpha && sample(at + colour * bytes_per) == 0) continue;
        for (size_t c = 0; c < colour; ++c)
            s.push_back(p.colour == 3 ? p.plte.at(3 * p.rows[at]) & 1u
                                      : sample(at + c * bytes_per));
    }
    return s;
}

int png_density(const png_picture &p)
{
    return p.colour == 3 ? 1 : p.depth == 16 ? 4 : 2;
}

} // namespace nimbrook_test
