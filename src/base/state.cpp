// The one place where every variable of state.h gets its initial value.
#include "base/state.h"
#include "base/cpu.h"
#include "base/media_io.h"
#include "base/memory.h"

#include <cstring>

namespace nimbrook
{

void reset_shared_state()
{
    // options and streams
    hide_mode = 1;
    verbosity = 1;
    fake_time = 1;
    change_colours = 1;
    unused_mode = 1;
    match_mode = 0;
    media_file = nullptr;
    payload_file = nullptr;
    media_size = 0;
    media_stat = {};
    stdout_was_closed = 0;
    media_name = nullptr;
    payload_name = nullptr;
    next_block = nullptr;
    block_processor = nullptr;
    passphrase_mode = 0;
    // media access: position, window and its memory
    media_io_reset();
    media_window_release();

    // console
    spinner_index = 3;
    fatal_started = 0;
    fatal_cleanup = nullptr;

    // random bits: nothing drawn yet, the system seeds the first draw
    for (uint64_t &w : random_state)
        w = 0;
    random_pool = 0;
    random_pool_count = 0;
    random_seeded = 0;

    // spreading and prefix: one bit per sample until spread_init
    spread_acc = 0;
    spread_bits = 1;
    spread_slots = 1;
    spread_base = 1;
    spread_step = 0;
    for (uint8_t &b : prefix_bytes)
        b = 0;
    prefix_count = 0;
    stored_length = 0;
    sample_count = 0;
    density = 1;

    // byte streams and whitening
    take_buf = 0;
    take_count = 0;
    take_ahead_end = 0;
    push_buf = 0;
    push_count = 0;
    byte_source = nullptr;
    byte_sink = nullptr;
    prefix_left = 0;
    prefix_done = 0;
    payload_remaining = 0;
    payload_in_pos = 0;
    payload_in_len = 0;
    whiten_state = whiten_start;
    unwhiten_prev = whiten_start;

    // carriers
    sample_width = 1;
    embed_samples = nullptr;
    payload_embedder = nullptr;
    read_sample = nullptr;
    sample_map = nullptr;
    prefix_tail = 0;
    bit_groups_on = bit_groups_available();

    // WAV
    wav_chunk_pos = 0;
    wav_riff_end = 0;
    wav_bits_pos = -1;
    wav_counting = 0;

    // VOC
    voc_block_pos = 0;
    voc_mode_shown = 0;
    voc_hint_shown = 0;

    // BMP
    bmp_header_size = 0;
    bmp_row_bytes = 0;
    bmp_rows_left = 0;
    bmp_row_pos = 0;
    bmp_row_stride = 0;
    bmp_palette_pos = 0;
    bmp_palette_entries = 0;
    next_block_slot = nullptr;
    bmp_row_walker = nullptr;

    // palette: tables released, counters back to their start
    give_memory(colour_stat);
    colour_stat = nullptr;
    give_memory(palette_colour);
    palette_colour = nullptr;
    give_memory(pair_table);
    pair_table = nullptr;
    colours_used = 0;
    palette_tail = 0;
    tally_prefix_left = 8;
    std::memset(chunk_counts, 0, sizeof chunk_counts);
    chunk_counts_pending = 0;
    reader_pos = 0;
    reader_len = 0;
    reader_row_left = 0;
    reader_short = 0;
}

} // namespace nimbrook
