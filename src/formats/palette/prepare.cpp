// Palette preparation: the dry run that learns which bit each pixel will
// carry, the encoding scheme, and the colour table read and rewritten. Only
// the entries the file's colour table really has are read or written, so a
// short table never reaches into the pixels. Its statics chunk_counts and
// chunk_counts_pending keep the dry run's counts between chunks, and
// switch_cost the cost of switching each entry's pixels to its partner (-p).
#include "formats/palette/prepare.h"
#include "base/console.h"
#include "base/media_io.h"
#include "base/memory.h"
#include "base/state.h"
#include "engine/carrier.h"
#include "engine/spread.h"
#include "engine/stream.h"
#include "engine/whiten.h"
#include "formats/palette/colour.h"
#include "formats/palette/index_kernels.h"
#include "formats/palette/palette_carrier.h"
#include "formats/palette/parity.h"
#include "formats/palette/partners.h"
#include "formats/palette/recentre.h"
#include "formats/palette/tables.h"

#include "formats/palette/pair_cost.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace nimbrook
{

[[noreturn]] static void fail_beyond_table()
{
    fatal(exit_unknown_format, "Error (BMP): Pixel refers to an entry beyond the colour table.\n");
}

void tally_pixel(uint32_t index)
{
    if (index >= static_cast<uint32_t>(bmp_palette_entries)) fail_beyond_table();
    if (index >= colours_used) colours_used = static_cast<uint16_t>(index + 1);
    colour_stat_row &row = colour_stat[index];
    ++row.pixels;
    // The pixels of the prefix carry one bit each; after them the spreader decides.
    if (tally_prefix_left != 0 || spread_next() != 0) {
        if (take_bits(1) != 0)
            ++row.ones;
        else
            ++row.zeros;
    }
    if (tally_prefix_left != 0 && prefix_done != 0) --tally_prefix_left;
}

// Colour table entries 0..bmp_palette_entries-1 into palette_colour, as L*a*b*.
// The file holds blue, green, red; the fourth byte is skipped.
static void load_colour_table()
{
    for (int32_t e = 0; e < bmp_palette_entries; ++e) {
        uint16_t *c = palette_colour[e];
        c[2] = static_cast<uint16_t>(read_u8());
        c[1] = static_cast<uint16_t>(read_u8());
        c[0] = static_cast<uint16_t>(read_u8());
        rgb_to_lab(c);
        if (bmp_header_size != 12) read_u8();
    }
}

// Per-entry counts of the dry run after the prefix, by what the pixel carries:
// chunk_counts[t][row * 256 + e] counts the pixels of entry e that carry no
// bit (row 0), a 0 (row 1) or a 1 (row 2). Eight interleaved tables t, so that
// neighbouring pixels of one colour do not wait on each other. They are added
// to colour_stat before a 16-bit count can overflow: at most chunk_counts_max
// pixels are counted in between.
static index_counts chunk_counts[8];
static_assert(palette_rows == index_rows_per_table, "one count table row per palette entry");
static int64_t
    chunk_counts_pending; // pixels counted in chunk_counts; count_pixels, add_chunk_counts
constexpr int64_t chunk_counts_max = 65535;

// Under -p: the colour difference of each entry to its partner, infinite for
// entries that cannot switch; filled by prepare_hiding.
static float switch_cost[palette_rows];

void palette_prepare_reset()
{
    std::memset(chunk_counts, 0, sizeof chunk_counts);
    chunk_counts_pending = 0;
    for (float &c : switch_cost)
        c = INFINITY;
}

const float *palette_switch_costs()
{
    return switch_cost;
}

// Under -p no bit is known before the coding, and a pixel changes only where
// the coder finds it cheapest: every shown entry may carry either bit, and
// its pixels lean neither way. Counts the pixels of each entry.
static void count_shown()
{
    int64_t pos = bmp_row_pos;
    for (int64_t rows = bmp_rows_left; rows > 0; --rows) {
        int64_t at = pos;
        for (int64_t left = bmp_row_bytes; left > 0;) {
            const size_t n = static_cast<size_t>(left < chunk_bytes ? left : chunk_bytes);
            size_t got = 0;
            const uint8_t *pixels = media_span(at, n, &got);
            if (got != n) fail_eof();
            for (size_t i = 0; i < n; ++i)
                ++colour_stat[pixels[i]].pixels;
            left -= static_cast<int64_t>(n);
            at += static_cast<int64_t>(n);
        }
        pos += bmp_row_stride;
    }
    for (int32_t e = 0; e < palette_rows; ++e) {
        colour_stat_row &c = colour_stat[e];
        if (c.pixels == 0) continue;
        if (e >= bmp_palette_entries) fail_beyond_table();
        if (e >= colours_used) colours_used = static_cast<uint16_t>(e + 1);
        c.zeros = c.pixels - c.pixels / 2;
        c.ones = c.pixels / 2;
    }
}

static void add_chunk_counts()
{
    chunk_counts_pending = 0;
    for (int32_t e = 0; e < palette_rows; ++e) {
        int32_t n[3] = {0, 0, 0};
        for (int32_t t = 0; t < 8; ++t) {
            for (int32_t r = 0; r < 3; ++r) {
                n[r] += chunk_counts[t][r * palette_rows + e];
                chunk_counts[t][r * palette_rows + e] = 0;
            }
        }
        colour_stat[e].pixels += n[0] + n[1] + n[2];
        colour_stat[e].zeros += n[1];
        colour_stat[e].ones += n[2];
    }
}

// The dry run's counting of n (at most chunk_bytes) pixels after the prefix
// into chunk_counts, whose pending pixels stay within chunk_counts_max.
static void count_pixels(const uint8_t *pixels, size_t n)
{
    if (chunk_counts_pending + static_cast<int64_t>(n) > chunk_counts_max) add_chunk_counts();
    chunk_counts_pending += static_cast<int64_t>(n);
    int64_t pos = 0;
    const int32_t count = static_cast<int32_t>(n);
    const uint8_t *stream =
        index_groups_fit() ? take_ahead(spread_bits_ahead(count), &pos) : nullptr;
    if (stream != nullptr) {
        take_settle(tally_index_groups(pixels, count, stream, pos, chunk_counts));
        return;
    }
    // Eight pixels at a time: the spreader decides which of them carry, and
    // their bits come in one take_bits call, in the same order as one by one.
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint32_t carry = 0;
        const uint32_t bits = take_carried8(&carry);
        for (size_t k = 0; k < 8; ++k) {
            const uint32_t c = carry >> k & 1u;
            const uint32_t row = c + (bits >> k & c);
            ++chunk_counts[k][row * palette_rows + pixels[i + k]];
        }
    }
    for (; i < n; ++i) {
        const uint32_t c = spread_next() != 0;
        const uint32_t row = c != 0 ? 1 + take_bits(1) : 0;
        ++chunk_counts[0][row * palette_rows + pixels[i]];
    }
}

// The prefix pixel by pixel, then the rest counted in bulk.
static void tally_run(const uint8_t *pixels, size_t n)
{
    size_t i = 0;
    while (i < n && tally_prefix_left != 0)
        tally_pixel(pixels[i++]);
    if (i < n) count_pixels(pixels + i, n - i);
}

void tally_pixels(const uint8_t *pixels, size_t n)
{
    tally_run(pixels, n);
    add_chunk_counts();
}

// The embedding once over every pixel, without touching the file: the rows
// in the order bmp_next_row gives them, with the geometry left as it was.
// Afterwards colours_used is one past the highest entry shown, and a pixel
// showing an entry beyond the colour table ends the run, nothing written.
static void dry_run()
{
    int64_t pos = bmp_row_pos;
    for (int64_t rows = bmp_rows_left; rows > 0; --rows) {
        show_spinner();
        int64_t at = pos;
        for (int64_t left = bmp_row_bytes; left > 0;) {
            const size_t n = static_cast<size_t>(left < chunk_bytes ? left : chunk_bytes);
            size_t got = 0;
            const uint8_t *pixels = media_span(at, n, &got);
            if (got != n) fail_eof();
            tally_run(pixels, n);
            left -= static_cast<int64_t>(n);
            at += static_cast<int64_t>(n);
        }
        pos += bmp_row_stride;
    }
    add_chunk_counts();
    for (int32_t e = 0; e < palette_rows; ++e) {
        if (colour_stat[e].pixels == 0) continue;
        if (e >= bmp_palette_entries) fail_beyond_table();
        if (e >= colours_used) colours_used = static_cast<uint16_t>(e + 1);
    }
}

// Colours-used and colours-important counts at 46 and 50 (40- and 64-byte
// headers), then the colour table; flushed here so that a failed write ends
// the run before any pixel is embedded.
static void write_colour_table()
{
    if (unused_mode != 0 && bmp_header_size != 12) {
        if (media_seek(46) != 0) fail_write();
        write_u16(colours_used);
        write_u16(0);
        write_u16(colours_used);
        write_u16(0);
    }
    if (media_seek(bmp_palette_pos) != 0) fail_write();
    uint8_t table[palette_rows * 4];
    size_t n = 0;
    for (int32_t e = 0; e < bmp_palette_entries; ++e) {
        const uint16_t *c = palette_colour[e];
        table[n++] = static_cast<uint8_t>(c[2]);
        table[n++] = static_cast<uint8_t>(c[1]);
        table[n++] = static_cast<uint8_t>(c[0]);
        if (bmp_header_size != 12) table[n++] = 0;
    }
    media_write(table, n);
    if (std::fflush(media_file) != 0) fail_write();
}

static void prepare_hiding()
{
    progress("\nAnalyzing palette ... ");
    take_palette_colour();
    load_colour_table();

    progress("Done.\nAnalyzing picture ... ");
    // Per-entry counts are 32-bit.
    if (sample_count > INT32_MAX)
        fatal(exit_capacity, "Error (BMP): Colour-mapped picture too large - not supported.\n");
    take_colour_stat();
    if (passphrase_mode) {
        count_shown();
    } else {
        dry_run();
        // The real pass draws the dry run's bits again.
        take_start();
    }

    progress("Done.\nFinding optimal encoding scheme ... ");
    find_partners();
    if (unused_mode != 0) use_unused_entries();
    give_entry_zero_partner();
    assign_parity();
    check_partner_parities();
    if (passphrase_mode)
        for (int32_t e = 0; e < palette_rows; ++e)
            switch_cost[e] =
                entry_used(e) && pair_table[e].parity < 2 &&
                        pair_table[pair_table[e].partner].parity != pair_table[e].parity
                    ? pair_cost(e, pair_table[e].partner)
                    : INFINITY;

    progress("Done.\nOptimizing palette ... ");
    recentre_colours();
    write_colour_table();
    release_palette_work();
    progress("Done.\nEncoding data ... ");
}

// Each entry's parity is the lowest bit of its red byte.
static void read_parities()
{
    progress("\nGetting the encoding scheme ... ");
    for (int32_t e = 0; e < bmp_palette_entries; ++e) {
        read_u8();
        read_u8();
        pair_table[e].parity = static_cast<uint8_t>(read_u8() & 1u);
        if (bmp_header_size != 12) read_u8();
    }
    install_parity_map();
    progress("Done.\nDecoding data ... ");
}

int64_t palette_prepare()
{
    take_pair_table();
    if (media_seek(bmp_palette_pos) != 0) fail_eof();
    if (hide_mode)
        prepare_hiding();
    else
        read_parities();
    *next_block_slot = bmp_row_walker;
    return bmp_row_walker();
}

} // namespace nimbrook
