// What several files share: the run's options and streams, the function slots,
// and the variables that one module writes and others read. Each line names
// the file that defines it and the calls that write it. State that one file
// alone uses is a static of that file, named at its head and put back by that
// module's own reset; reset_state calls every module's reset. Hooks and
// private state that harnesses reach are in base/harness.h, not here.
// scripts/check_state.py (ctest state_owners) fails on a variable declared here
// that only one source file uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/stat.h>

namespace nimbrook
{

// ---- Slot types ---------------------------------------------------------------
using next_block_fn = int64_t (*)();                // samples in next block, 0 at end
using block_processor_fn = void (*)(int64_t count); // process count samples
using embed_samples_fn = void (*)(uint8_t *samples, int32_t count); // change a chunk in place
using read_sample_fn = uint32_t (*)(int32_t bits);                  // low bits of the next sample
using byte_source_fn = int32_t (*)();                               // next byte to hide, 0..255
using byte_sink_fn = void (*)(int32_t byte);                        // one extracted byte, 0..255
using fatal_hook_fn = void (*)(int32_t status);                     // test and fuzz harnesses only
using event_fn = void (*)();                                        // told that something happened

// How a plain carrier places the payload bits in a sample: chosen once from the
// switches, read where the carrier is installed (install_plain_carrier).
enum embed_mode : int32_t {
    embed_replace = 0, // the low bits are replaced
    embed_match = 1,   // -m: the sample moves to the nearest value that ends in them
    embed_keyed = 2,   // -p: the keyed path codes the samples in the key's order
};

// ---- The run's options and streams (base/state.cpp; options_reset) -------------
// Written by the driver (front/driver.cpp) alone, read by every floor.
extern int32_t hide_mode;       // 1 hide, 0 extract or info; parse_switches
extern int32_t verbosity;       // 0 quiet, 1 normal, 2 verbose, 3 info; parse_switches, the
                                // driver; read through the calls of base/console.h
extern int32_t change_colours;  // 1 palette colours may move; parse_switches
extern int32_t unused_mode;     // 0, 1 or 2: use of unused palette entries; parse_switches
extern embed_mode embedding;    // how plain carriers place bits; parse_switches (-m)
extern int32_t passphrase_mode; // 1: -p, the payload is sealed under a passphrase;
                                // parse_switches, and 0 again for -i
extern FILE *media_file;        // open media stream; open_media, close_media
extern FILE *payload_file;      // payload to hide, or the stream extracted bytes go to;
                                // the open_payload_* calls, output_finish
extern int64_t media_size;      // size of the media file at open, in bytes; open_media
extern const char *media_name;  // first file name of the command line; parse_command_line
extern struct stat media_stat;  // identity and time stamps of the open media file; open_media

// ---- Console (base/console.cpp; console_reset) -----------------------------------
extern event_fn fatal_cleanup; // called by fatal before it ends the run, or nullptr;
                               // output_open
extern event_fn fatal_halt;    // called by fatal first, before its message: stops the
                               // run's worker threads, or nullptr; the -p pool's start

// ---- Random bits (base/random.cpp; random_reset) ---------------------------------
// The pool is read and written by random_draw's callers too (the group kernels
// keep a copy in registers and store it back).
extern uint64_t random_pool;      // generated bits not yet taken, next in bit 0; random_draw
extern int32_t random_pool_count; // valid bits in random_pool, 0..64; random_draw

// ---- Spreading and length prefix (engine/spread.cpp; spread_reset) --------------
extern int64_t spread_acc;    // 0 <= spread_acc < spread_slots; spread_init, spread_next, kernels
extern int64_t spread_slots;  // samples to spread them over, >= 1; spread_init
extern int64_t spread_base;   // payload bits / spread_slots; spread_init
extern int64_t spread_step;   // payload bits % spread_slots; spread_init
extern int64_t stored_length; // bytes carried after the prefix: the payload, or under -p its
                              // sealed form; the driver (hiding), decode_prefix_byte
extern int64_t sample_count;  // carrier samples of the whole file, >= 0; recogniser
extern int32_t density;       // 1, 2 or 4: most payload bits per sample; recogniser

// ---- Byte streams and whitening (engine/stream.cpp, engine/whiten.cpp) ----------
// stream_reset and whiten_reset put them back.
// Start value of both whitening chains.
inline constexpr uint8_t whiten_start = 0xC3;
extern uint32_t take_buf; // whitened bits not yet handed out, next in bit 0; take_bits, take_settle
extern int32_t take_count; // valid bits in take_buf, 0..15; take_bits, take_settle
extern uint32_t
    push_buf; // received bits not yet assembled, oldest in bit 0; push_value, push_groups
extern int32_t push_count; // valid bits in push_buf, 0..7 between samples; push_value, push_groups
extern byte_source_fn byte_source; // prefix_source, then payload_source; take_start, prefix_source
extern byte_sink_fn byte_sink;     // prefix_sink, then payload_sink; push_start, prefix_sink
extern int32_t prefix_done; // 1 once the last prefix byte is handed out; prefix_source, take_start
extern int64_t payload_remaining; // payload bytes still to read or write; stream.cpp
extern uint8_t whiten_state;      // last whitened byte produced; whiten, whiten_bytes
extern uint8_t unwhiten_prev;     // last whitened byte received; unwhiten, unwhiten_bytes

// ---- Sample carriers (engine/carrier.cpp; carrier_reset) --------------------------
extern int32_t sample_width;     // bytes per sample, 1 or 2; recogniser
extern int32_t carrier_width;    // pixels per row of a bitmap, 0 for sound; recogniser
extern int32_t carrier_channels; // samples per pixel (1 or 3) or per sound frame, >= 1; recogniser
extern int32_t carrier_mapped;   // 1: the samples are palette indices; recogniser
extern embed_samples_fn embed_samples; // prefix embedder, then payload embedder; the recogniser,
                                       // then the prefix embedder
extern embed_samples_fn
    payload_embedder; // the payload phase's embedder, which can end the run only by
                      // drawing past the payload; recogniser (install_plain_carrier, open_bmp)
extern read_sample_fn read_sample; // sample reader of the carrier; recogniser
extern const uint8_t *sample_map;  // extracting: 8-bit samples read through this table, or
                                   // nullptr; install_parity_map
extern int32_t bit_groups_on;      // 1: payload phase eight samples at a time; carrier_reset, tests

// ---- BMP (formats/bmp.cpp; bmp_reset); the geometry is read by palette preparation too
extern int32_t bmp_header_size; // 12, 40 or 64: size of the info header; open_bmp
extern int64_t bmp_row_bytes;  // carrier bytes per row, >= 1: width, 3 x width at 24 bits; open_bmp
extern int64_t bmp_rows_left;  // rows not yet handed out, |height| at first; bmp_next_row
extern int64_t bmp_row_pos;    // offset of the next row, the pixel offset at first; bmp_next_row
extern int64_t bmp_row_stride; // from one row start to the next: row bytes padded to 4; open_bmp
extern int64_t bmp_palette_pos;     // offset of the colour table, 14 + bmp_header_size; open_bmp
extern int32_t bmp_palette_entries; // 0..256: whole entries between info header and pixels
    // (3 bytes after a 12-byte header, else 4); 8 bits only; open_bmp
extern next_block_fn *next_block_slot; // the driver's next_block, kept for colour-mapped
                                       // images so palette_prepare can replace itself; open_bmp
extern next_block_fn bmp_row_walker;   // bmp_next_row for colour-mapped images, which
                                       // palette_prepare hands the slot over to; open_bmp

// ---- PNG (formats/png.cpp; png_reset): the picture is carried through a samples file
extern event_fn media_commit;  // hiding: finishes a media file written anew after the main
                               // loop (png_commit), or nullptr; open_png
extern int64_t media_new_size; // size of the media file written anew, or -1; png_commit

// ---- Palette (formats/palette/tables.cpp; palette_tables_reset) -------------------
// One row per palette index, 256 rows, zero-filled when taken.
struct colour_stat_row {
    int32_t pixels;  // pixels of the picture showing the entry
    int32_t zeros;   // of them, pixels carrying a 0 in the dry run
    int32_t ones;    // pixels carrying a 1
    float best_cost; // cost of the best partner found, 1001.0 when none
    float sum_l;     // weighted sum of scaled L* of the pixels that will show it
    float sum_a;     // the same for scaled a*
    float sum_b;     // the same for scaled b*
    float weight;    // chain-root score, then pixels that will show the entry
};
struct pair_row {
    uint8_t partner; // index a pixel is switched to when its bit differs from parity
    uint8_t parity;  // bit a pixel of the entry carries; 2 and 3 mark chains meanwhile
};
// Each written by the palette scheme's steps in turn (tables.cpp takes and
// releases them; the dry run, partners, parity and re-centring fill them).
extern colour_stat_row *colour_stat;  // 256 rows while hiding, from dry run to table write
extern uint16_t (*palette_colour)[3]; // 256 entries, RGB or scaled L*a*b*; hiding only
extern pair_row *pair_table;          // 256 rows from palette_prepare to the end of the run
extern uint16_t colours_used; // 0..256: one past the highest entry shown or filled; tally_pixel,
                              // dry_run, use_unused_entries
extern int32_t palette_tail;  // pixels of the last prefix byte still to embed, 0..7;
                              // embed_palette_prefix
extern int32_t
    tally_prefix_left; // 8..0: dry-run pixels of the last prefix byte to come; tally_pixel

// Gives every module's state its initial value by calling each module's reset
// (defined in front/reset.cpp, the one floor that sees every module). The
// hooks of base/harness.h are left alone.
void reset_state();
// The run's options and streams above back to their initial values.
void options_reset();

} // namespace nimbrook
