// reset_state: every module's reset, floor by floor. It lives on the top floor
// because only this floor sees every module; each reset puts back the state
// its own file owns, statics and shared variables alike.
#include "base/console.h"
#include "base/media_io.h"
#include "base/random.h"
#include "base/state.h"
#include "engine/carrier.h"
#include "engine/spread.h"
#include "engine/stream.h"
#include "engine/whiten.h"
#include "formats/bmp.h"
#include "formats/palette/palette_carrier.h"
#include "formats/palette/prepare.h"
#include "formats/palette/tables.h"
#include "formats/voc.h"
#include "formats/wav.h"
#include "front/driver.h"

namespace nimbrook
{

void reset_state()
{
    options_reset();
    console_reset();
    random_reset();
    media_io_reset();
    media_window_release();

    spread_reset();
    stream_reset();
    whiten_reset();
    carrier_reset();

    wav_reset();
    voc_reset();
    bmp_reset();
    palette_tables_reset();
    palette_prepare_reset();
    palette_reader_reset();

    driver_reset();
    // Temporary: the extraction output, the passphrase and the unsealing
    // stream get their own resets when their state moves into their files.
    output_kind = 0;
    output_fresh = 0;
    output_keep_partial = 1;
    output_truncate_due = 0;
    output_started = 0;
    output_temp_path = nullptr;
    output_final_path = nullptr;
    output_temp_live = 0;
    output_signals_caught = 0;
    passphrase_len = 0;
    passphrase_tty = -1;
    unseal_out = nullptr;
    unseal_phase = 0;
    unseal_have = 0;
    unseal_accepted = nullptr;
}

} // namespace nimbrook
