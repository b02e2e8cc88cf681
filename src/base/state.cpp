// The one place where every process-wide variable gets its initial value.
#include "base/state.h"
#include "base/media_io.h"
#include "engine/bit_groups.h"
#include "engine/carrier.h"
#include "engine/stream.h"
#include "engine/whiten.h"
#include "formats/palette/tables.h"

namespace nimbrook
{

void reset_state()
{
    // options and streams
    hide_mode = 1;
    verbosity = 1;
    fake_time = 1;
    change_colours = 1;
    unused_mode = 1;
    media_file = nullptr;
    payload_file = nullptr;
    media_size = 0;
    media_name = nullptr;
    payload_name = nullptr;
    next_block = nullptr;
    block_processor = nullptr;
    passphrase_mode = 0;
    pwhash_cheap = 0;
    media_io_reset();

    // console
    spinner_index = 3;
    fatal_hook = nullptr;
    fatal_started = 0;
    alloc_fail_countdown = 0;

    // spreading and prefix: one bit per sample until spread_init
    spread_acc = 0;
    spread_bits = 1;
    spread_slots = 1;
    spread_base = 1;
    spread_step = 0;
    for (uint8_t &b : prefix_bytes)
        b = 0;
    prefix_count = 0;
    payload_length = 0;
    sample_count = 0;
    density = 1;

    // byte streams and whitening
    take_buf = 0;
    take_count = 0;
    push_buf = 0;
    push_count = 0;
    byte_source = nullptr;
    byte_sink = nullptr;
    prefix_left = 0;
    prefix_done = 0;
    payload_remaining = 0;
    whiten_reset();
    payload_buffers_reset();

    // carriers
    sample_width = 1;
    embed_samples = nullptr;
    read_sample = nullptr;
    sample_map = nullptr;
    lsb8_tail = 0;
    lsb16_tail = 0;
    bit_groups_on = bit_groups_available();
    carrier_buffers_reset();

    // WAV
    wav_chunk_pos = 0;
    wav_riff_end = 0;
    wav_bits_pos = -1;
    wav_counting = 0;

    // VOC
    voc_block_pos = 0;
    voc_mode_shown = 0;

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
    palette_reset();
}

} // namespace nimbrook
