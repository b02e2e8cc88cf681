// Colour-mapped bitmap builder and the bit pattern of a hiding run.
#include "support/palette_bmp.h"

#include "base/state.h"
#include "engine/spread.h"
#include "engine/stream.h"

#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace nimbrook_test
{

// Works out the geometry first, then appends the bytes in file order, so the returned positions
// describe the data exactly. The same shape gives the same file each time.
palette_bmp build_palette_bmp(const palette_bmp_shape &shape)
{
    palette_bmp f;
    f.header_size = shape.header_size;
    f.entry_bytes = shape.header_size == 12 ? 3 : 4;
    f.entries = static_cast<size_t>(shape.entries);
    f.table_pos = 14 + shape.header_size;
    f.pixel_pos = f.table_pos + f.entries * f.entry_bytes;
    f.row_bytes = static_cast<size_t>(shape.width);
    // Rounds up to a multiple of four, so a width of 5 has a stride of 8 and three padding bytes.
    f.stride = (f.row_bytes + 3) / 4 * 4;
    f.rows = static_cast<size_t>(std::abs(shape.height));
    const size_t file_size = f.pixel_pos + f.rows * f.stride;

    bytes &b = f.data;
    put_u8(b, 'B');
    put_u8(b, 'M');
    put_u32(b, static_cast<uint32_t>(file_size));
    put_u32(b, 0);
    put_u32(b, static_cast<uint32_t>(f.pixel_pos));
    put_u32(b, shape.header_size);
    if (shape.header_size == 12) {
        put_u16(b, static_cast<uint32_t>(shape.width));
        put_u16(b, static_cast<uint32_t>(shape.height));
        put_u16(b, 1);
        put_u16(b, 8);
    } else {
        put_u32(b, static_cast<uint32_t>(shape.width));
        put_u32(b, static_cast<uint32_t>(shape.height));
        put_u16(b, 1);
        put_u16(b, 8);
        put_u32(b, 0);
        put_u32(b, static_cast<uint32_t>(f.rows * f.stride));
        put_u32(b, 2835);
        put_u32(b, 2835);
        put_u32(b, static_cast<uint32_t>(shape.entries)); // colours used
        put_u32(b, static_cast<uint32_t>(shape.entries)); // colours important
        // Fills the rest of a 64-byte header, 24 bytes. A 40-byte header is already complete here
        // and the loop does nothing.
        while (b.size() < f.table_pos)
            put_u8(b, 0);
    }

    // A walk through colour space: each entry a small step from the one before.
    std::mt19937 gen(shape.seed);
    int32_t rgb[3] = {40, 120, 200};
    for (size_t e = 0; e < f.entries; ++e) {
        for (int32_t &c : rgb) {
            // A step of -12 to 12. The cast comes before the subtraction so that the result can be
            // negative.
            c += static_cast<int32_t>(gen() % 25) - 12;
            // Reflects at both ends instead of clamping: -7 becomes 7 and 262 becomes 248, so the
            // value stays within 0..255.
            c = c < 0 ? -c : c > 255 ? 510 - c : c;
        }
        // Bitmap tables store blue, green, red, the reverse of the order in rgb.
        put_u8(b, static_cast<uint32_t>(rgb[2]));
        put_u8(b, static_cast<uint32_t>(rgb[1]));
        put_u8(b, static_cast<uint32_t>(rgb[0]));
        if (f.entry_bytes == 4) put_u8(b, shape.fourth_byte);
    }
    for (size_t r = 0; r < f.rows; ++r) {
        for (size_t i = 0; i < f.row_bytes; ++i) {
            // With first_index 10, index_step 3 and colours 4, the pixels show 10, 13, 16 and 19.
            // colours must be at least 1, as it is the divisor.
            const uint32_t k = static_cast<uint32_t>(gen() % static_cast<uint32_t>(shape.colours));
            put_u8(b, static_cast<uint32_t>(shape.first_index) +
                          k * static_cast<uint32_t>(shape.index_step));
        }
        for (size_t i = f.row_bytes; i < f.stride; ++i)
            put_u8(b, 0xA5);
    }
    return f;
}

// Takes the bitmap to be 8-bit, since the depth field is not read, and the pixel offset to lie at
// or after the start of the table.
palette_bmp describe_palette_bmp(const bytes &data)
{
    palette_bmp f;
    f.data = data;
    f.pixel_pos = get_u32(data, 10);
    f.header_size = get_u32(data, 14);
    f.table_pos = 14 + f.header_size;
    f.entry_bytes = f.header_size == 12 ? 3 : 4;
    // The table size comes from the gap before the pixels, not from the colours-used field: (1078
    // - 54) / 4 = 256. A wider gap is capped, as an 8-bit index reaches no further.
    f.entries = (f.pixel_pos - f.table_pos) / f.entry_bytes;
    if (f.entries > 256) f.entries = 256;
    int64_t width, height;
    if (f.header_size == 12) {
        width = get_u16(data, 18);
        height = get_u16(data, 20);
    } else {
        // The wider headers hold signed values, so a top-down height such as -48 survives the read
        // and is made positive below. The 12-byte header has unsigned 16-bit fields.
        width = static_cast<int32_t>(get_u32(data, 18));
        height = static_cast<int32_t>(get_u32(data, 22));
    }
    f.row_bytes = static_cast<size_t>(width);
    f.stride = (f.row_bytes + 3) / 4 * 4;
    f.rows = static_cast<size_t>(height < 0 ? -height : height);
    return f;
}

// The layout may come from another file of the same geometry, which lets one description serve the
// bitmap before and after hiding. A file that is too short throws from at().
bytes pixels_of(const palette_bmp &layout, const bytes &data)
{
    bytes p;
    for (size_t r = 0; r < layout.rows; ++r)
        for (size_t i = 0; i < layout.row_bytes; ++i)
            p.push_back(data.at(layout.pixel_pos + r * layout.stride + i));
    return p;
}

uint8_t red_of(const palette_bmp &layout, const bytes &data, size_t e)
{
    // Red is the third byte in 3-byte and 4-byte entries alike.
    return data.at(layout.table_pos + e * layout.entry_bytes + 2);
}

// Drives the engine's global state as a carrier of one bit per sample would, and records what each
// pixel receives. The state is reset on entry and exit, so anything a caller had set up there is
// lost.
std::vector<int8_t> carried_pattern(const bytes &payload, int64_t pixel_count)
{
    using namespace nimbrook;
    reset_state();
    FILE *f = std::tmpfile();
    if (f == nullptr) throw std::runtime_error("tmpfile");
    if (!payload.empty()) std::fwrite(payload.data(), 1, payload.size(), f);
    std::fflush(f);
    payload_file = f;
    payload_length = static_cast<int64_t>(payload.size());
    payload_remaining = payload_length;
    sample_count = pixel_count;
    density = 1;
    byte_source = prefix_source;
    // One bit per pixel until the last prefix byte's eight pixels are done,
    // then one bit wherever the spreader says so.
    std::vector<int8_t> pattern(static_cast<size_t>(pixel_count), -1);
    int32_t prefix_left_pixels = 8;
    for (int64_t i = 0; i < pixel_count; ++i) {
        // The order of the test matters: while prefix pixels remain, spread_next is not called, so
        // the spreader takes its first step at the first pixel after the prefix.
        if (prefix_left_pixels != 0 || spread_next() != 0)
            pattern[static_cast<size_t>(i)] = static_cast<int8_t>(take_bits(1));
        // Checked after take_bits, so the pixel at which prefix_done first shows is itself the
        // first of the eight counted down.
        if (prefix_left_pixels != 0 && prefix_done != 0) --prefix_left_pixels;
    }
    // Closed only after the last take_bits, since payload_file points to this stream throughout
    // the loop.
    std::fclose(f);
    reset_state();
    return pattern;
}

} // namespace nimbrook_test
