// Palette-index embedders and reader. They rely on pair_table as palette
// preparation leaves it: every entry a carrying pixel shows has a partner of
// the other parity. Its statics reader_pos, reader_len, reader_row_left and
// reader_short keep the reader's place in its row between calls; the row's
// bytes (reader_buffer), the switch_table built per call and the parity map
// built at install are scratch.
#include "formats/palette/palette_carrier.h"
#include "base/console.h"
#include "base/media_io.h"
#include "base/state.h"
#include "engine/carrier.h"
#include "engine/spread.h"
#include "engine/stream.h"
#include "formats/palette/index_kernels.h"
#include "formats/palette/prepare.h"
#include "formats/palette/tables.h"

namespace nimbrook
{

// The pixel goes to its entry's partner when the bit differs from the entry's
// parity; the new index is not looked at again.
static inline void place_bit(uint8_t &pixel)
{
    const pair_row &row = pair_table[pixel];
    if (take_bits(1) != row.parity) pixel = row.partner;
}

void install_palette_carrier(next_block_fn *slot, next_block_fn walker)
{
    sample_width = 1;
    density = 1;
    if (hide_mode) {
        embed_samples = embed_palette_prefix;
        payload_embedder = embed_palette;
    } else {
        read_sample = read_palette_bit;
    }
    *slot = palette_prepare;
    next_block_slot = slot; // palette_prepare puts walker here
    bmp_row_walker = walker;
}

void embed_palette_prefix(uint8_t *pixels, int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        place_bit(pixels[i]);
        if (palette_tail != 0) {
            if (--palette_tail == 0) {
                embed_samples = embed_palette;
                embed_palette(pixels + i + 1, count - i - 1);
                return;
            }
        } else if (prefix_done != 0) {
            palette_tail = 7; // this pixel took the first bit of the last prefix byte
        }
    }
}

// Each entry's new index for a pixel that carries no bit (row 0), a 0 (row 1)
// or a 1 (row 2).
static index_switches switch_table[3];

static void make_switch_table()
{
    for (int32_t e = 0; e < 256; ++e) {
        const pair_row row = pair_table[e];
        const uint8_t self = static_cast<uint8_t>(e);
        switch_table[0][e] = self;
        switch_table[1][e] = (row.parity & 1u) != 0 ? row.partner : self;
        switch_table[2][e] = (row.parity & 1u) == 0 ? row.partner : self;
    }
}

// The group kernel over pieces of at most chunk_bytes pixels; returns the
// pixels done, fewer than count only when the kernel could not go on.
static int32_t embed_palette_groups(uint8_t *pixels, int32_t count)
{
    int32_t done = 0;
    int32_t table_made = 0;
    while (done < count) {
        const int32_t k = count - done < chunk_bytes ? count - done : chunk_bytes;
        int64_t pos = 0;
        const uint8_t *stream =
            index_groups_fit() ? take_ahead(spread_bits_ahead(k), &pos) : nullptr;
        if (stream == nullptr) break;
        if (!table_made) {
            make_switch_table();
            table_made = 1;
        }
        take_settle(switch_index_groups(pixels + done, k, stream, pos, switch_table));
        done += k;
    }
    return done;
}

void embed_palette(uint8_t *pixels, int32_t count)
{
    int32_t i = embed_palette_groups(pixels, count);
    // Eight pixels at a time: the spreader decides which of them carry, and
    // their bits come in one take_bits call, in the same order as one by one.
    for (; i + 8 <= count; i += 8) {
        uint32_t carry = 0;
        const uint32_t bits = take_carried8(&carry);
        if (carry == 0) continue;
        for (int32_t k = 0; k < 8; ++k) {
            uint8_t &pixel = pixels[i + k];
            const pair_row row = pair_table[pixel];
            const uint32_t flip = (carry >> k) & ((bits >> k) ^ row.parity) & 1u;
            pixel = flip != 0 ? row.partner : pixel;
        }
    }
    for (; i < count; ++i)
        if (spread_next() != 0) place_bit(pixels[i]);
}

// The reader takes a row (or a chunk of a long one) at a time: extraction
// hands it every pixel of a row in order, after bmp_next_row has put the
// stream at the row's start.
static uint8_t reader_buffer[chunk_bytes];
static int32_t reader_pos;      // next pixel of the buffer to hand out
static int32_t reader_len;      // pixels in the buffer
static int64_t reader_row_left; // pixels of the current row not yet in the buffer
static int32_t reader_short;    // 1 when the last read ended before the buffer was filled

void palette_reader_reset()
{
    reader_pos = 0;
    reader_len = 0;
    reader_row_left = 0;
    reader_short = 0;
}

// Next pixels of the row; a file that ends inside it hands out what arrived,
// then ends the run as a read of the missing pixel would.
static void refill_reader()
{
    if (reader_short) fail_eof();
    if (reader_row_left == 0) reader_row_left = bmp_row_bytes;
    const int64_t want = reader_row_left < chunk_bytes ? reader_row_left : chunk_bytes;
    const size_t got = media_read(reader_buffer, static_cast<size_t>(want));
    if (got == 0) fail_eof();
    reader_short = got < static_cast<size_t>(want);
    reader_row_left -= want;
    reader_pos = 0;
    reader_len = static_cast<int32_t>(got);
}

void install_parity_map()
{
    static uint8_t parity_map[256];
    for (int32_t e = 0; e < 256; ++e)
        parity_map[e] = pair_table[e].parity;
    sample_map = parity_map;
}

uint32_t read_palette_bit(int32_t bits)
{
    if (reader_pos == reader_len) refill_reader();
    const uint32_t index = reader_buffer[reader_pos++];
    return bits != 0 ? pair_table[index].parity : 0;
}

} // namespace nimbrook
