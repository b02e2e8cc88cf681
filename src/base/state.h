// Every process-wide variable and function slot that keeps a run's state from
// one call to the next, declared once. Each is defined in the file of the
// subsystem that writes it (named in its section and its trailing comment);
// reset_shared_state() (state.cpp) gives all of them their initial values, and
// reset_state() (front/reset.cpp) calls it and the resets of the modules that
// keep their own state in file statics (media_io, the extraction output, the
// sealing and the passphrase), so a run, a test case or a fuzz input always
// starts from the same state. The harness hooks at the end are the one
// exception: reset_state leaves them alone.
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

// ---- Options and files (front/driver.cpp) -------------------------------------
extern int32_t hide_mode;      // 1 hide, 0 extract or info; parse_switches
extern int32_t verbosity;      // 0 quiet, 1 normal, 2 verbose, 3 info; parse_switches, the driver
extern int32_t fake_time;      // 1 restore the media time stamps after hiding; parse_switches
extern int32_t change_colours; // 1 palette colours may move; parse_switches
extern int32_t unused_mode;    // 0, 1 or 2: use of unused palette entries; parse_switches
extern int32_t match_mode;     // 1: changed samples move by the smallest step; parse_switches
extern FILE *media_file;       // open media stream; open_media, close_media
extern FILE *payload_file; // payload to hide, or the stream the engine writes extracted bytes to;
                           // the open_payload_* calls, output_finish
extern int64_t media_size;     // size of the media file at open, in bytes; open_media
extern struct stat media_stat; // identity and time stamps of the open media file; open_media
extern int32_t stdout_was_closed; // 1: descriptor 1 was closed at start; guard_standard_descriptors
extern const char *media_name;    // first file name of the command line; parse_command_line
extern const char *payload_name;  // second file name, or nullptr; parse_command_line
extern next_block_fn next_block;  // block walker; recogniser, palette_prepare
extern block_processor_fn block_processor; // embed_block or extract_block; run_driver
extern int32_t passphrase_mode;            // 1: -p, the payload is sealed under a passphrase;
                                           // parse_switches

// ---- Console (base/console.cpp) -------------------------------------------------
extern int32_t spinner_index;  // 0..3, last spinner character shown; show_spinner
extern event_fn fatal_cleanup; // called by fatal before it ends the run, or nullptr;
                               // open_payload_for_extracting
extern int32_t fatal_started;  // 1 once fatal is ending the run: output filters go quiet; fatal

// ---- Random bits (base/random.cpp) ----------------------------------------------
extern uint64_t random_state[4];  // generator state, seeded at first use; random_refill
extern uint64_t random_pool;      // generated bits not yet taken, next in bit 0; random_take
extern int32_t random_pool_count; // valid bits in random_pool, 0..64; random_take
extern int32_t random_seeded;     // 1 once this run seeded random_state; random_refill

// ---- Spreading and length prefix (engine/spread.cpp) ----------------------------
extern int64_t spread_acc;      // 0 <= spread_acc < spread_slots; spread_init, spread_next, kernels
extern int64_t spread_bits;     // payload bits to spread; spread_init
extern int64_t spread_slots;    // samples to spread them over, >= 1; spread_init
extern int64_t spread_base;     // spread_bits / spread_slots; spread_init
extern int64_t spread_step;     // spread_bits % spread_slots; spread_init
extern uint8_t prefix_bytes[4]; // encoded prefix, least significant at 0; prefix_source
extern int32_t prefix_count;    // prefix bytes received so far; decode_prefix_byte
extern int64_t stored_length;   // bytes carried after the prefix: the payload, or under -p its
                                // sealed form; the driver (hiding), decode_prefix_byte
extern int64_t sample_count;    // carrier samples of the whole file, >= 0; recogniser
extern int32_t density;         // 1, 2 or 4: most payload bits per sample; recogniser

// ---- Byte streams and whitening (engine/stream.cpp, engine/whiten.cpp) ----------
// Start value of both whitening chains.
inline constexpr uint8_t whiten_start = 0xC3;
extern uint32_t take_buf; // whitened bits not yet handed out, next in bit 0; take_bits, take_settle
extern int32_t take_count;     // valid bits in take_buf, 0..15; take_bits, take_settle
extern int64_t take_ahead_end; // bit position just past take_ahead's buffer; take_ahead
extern uint32_t
    push_buf; // received bits not yet assembled, oldest in bit 0; push_value, push_groups
extern int32_t push_count; // valid bits in push_buf, 0..7 between samples; push_value, push_groups
extern byte_source_fn byte_source; // prefix_source, then payload_source; take_start, prefix_source
extern byte_sink_fn byte_sink;     // prefix_sink, then payload_sink; push_start, prefix_sink
extern int32_t prefix_left;        // prefix bytes not yet handed out; prefix_source, take_start
extern int32_t prefix_done; // 1 once the last prefix byte is handed out; prefix_source, take_start
extern int64_t payload_remaining; // payload bytes still to read or write; stream.cpp
extern size_t payload_in_pos;     // next read-ahead payload byte to hand out; stream.cpp
extern size_t payload_in_len;     // read-ahead payload bytes held; stream.cpp
extern uint8_t whiten_state;      // last whitened byte produced; whiten, whiten_bytes
extern uint8_t unwhiten_prev;     // last whitened byte received; unwhiten, unwhiten_bytes

// ---- Sample carriers (engine/carrier.cpp) ----------------------------------------
extern int32_t sample_width;           // bytes per sample, 1 or 2; recogniser
extern embed_samples_fn embed_samples; // prefix embedder, then payload embedder; the recogniser,
                                       // then the prefix embedder
extern embed_samples_fn
    payload_embedder; // the payload phase's embedder, which can end the run only by
                      // drawing past the payload; recogniser (install_plain_carrier, open_bmp)
extern read_sample_fn read_sample; // sample reader of the carrier; recogniser
extern const uint8_t *sample_map;  // extracting: 8-bit samples read through this table, or
                                   // nullptr; install_parity_map
extern int32_t prefix_tail;   // prefix samples still to come after prefix_done, 0..7; embed_prefix
extern int32_t bit_groups_on; // 1: payload phase eight samples at a time; reset_state, tests

// ---- WAV (formats/wav.cpp) -------------------------------------------------------
extern int64_t wav_chunk_pos; // offset of the next chunk header to examine; wav_find_chunk
extern int64_t wav_riff_end;  // offset just past the RIFF chunk; open_wav
extern int64_t wav_bits_pos; // offset of a bits field still to be rewritten as 16, or -1; open_wav,
                             // wav_next_block
extern int32_t wav_counting; // 1 during the counting pass; open_wav

// ---- VOC (formats/voc.cpp) -------------------------------------------------------
extern int64_t voc_block_pos;  // offset of the next block header, >= 0; open_voc, voc_next_block
extern int32_t voc_mode_shown; // 1 once the mode line is printed, never cleared; voc_report_mode
extern int32_t voc_hint_shown; // 1 once the hint on a type 9 block is printed; voc_next_block

// ---- BMP (formats/bmp.cpp); the geometry is read by palette preparation too ------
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

// ---- Palette (palette/*.cpp) -----------------------------------------------------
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
// Dry-run counts after the prefix, by entry and what its pixel carries:
// chunk_counts[t][row * 256 + e], row 0 no bit, 1 a 0, 2 a 1; eight interleaved
// tables t. Added to colour_stat before a count can overflow; count_pixels,
// add_chunk_counts (prepare.cpp).
extern uint16_t chunk_counts[8][3 * 256];
extern int64_t
    chunk_counts_pending; // pixels counted in chunk_counts; count_pixels, add_chunk_counts
// The palette reader's buffered row (palette_carrier.cpp: refill_reader, read_palette_bit).
extern int32_t reader_pos;      // next pixel of the buffer to hand out
extern int32_t reader_len;      // pixels in the buffer
extern int64_t reader_row_left; // pixels of the current row not yet in the buffer
extern int32_t reader_short;    // 1 when the last read ended before the buffer was filled

// ---- Harness hooks: set by a test or fuzz harness, never by reset_state ---------
extern fatal_hook_fn fatal_hook;     // called by fatal instead of exit when set (base/console.cpp)
extern int64_t alloc_fail_countdown; // 0 off; k > 0: the k-th allocation from now fails
                                     // (base/memory.cpp)
extern int32_t pwhash_cheap;         // 1: least key-derivation cost of -p (front/seal.cpp)
extern int32_t random_test_seeded;   // 1: random bits from random_test_seed, not the system
extern uint64_t random_test_seed;    // seed of a reproducible run (base/random.cpp)

// Puts every variable above, and every format's own state, back to its initial value.
void reset_shared_state();

// reset_shared_state and the resets of the modules that keep their state in
// file statics (front/reset.cpp, on the top floor, which sees them all): a run,
// a test case or a fuzz input starts here.
void reset_state();

} // namespace nimbrook
