// reset_state: every module's reset, floor by floor. It lives on the top floor
// because only this floor sees every module; each reset puts back the state
// its own file owns, statics and shared variables alike.
#include "base/console.h"
#include "base/media_io.h"
#include "base/random.h"
#include "base/signals.h"
#include "base/state.h"
#include "engine/carrier.h"
#include "engine/spread.h"
#include "engine/stream.h"
#include "engine/whiten.h"
#include "formats/bmp.h"
#include "formats/palette/palette_carrier.h"
#include "formats/palette/prepare.h"
#include "formats/palette/tables.h"
#include "formats/png.h"
#include "formats/voc.h"
#include "formats/wav.h"
#include "front/driver.h"
#include "front/keyed.h"
#include "front/output.h"
#include "front/passphrase.h"
#include "front/seal.h"

namespace nimbrook
{

void reset_state()
{
    options_reset();
    console_reset();
    signals_reset();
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
    png_reset();
    palette_tables_reset();
    palette_prepare_reset();
    palette_reader_reset();

    driver_reset();
    output_reset();
    keyed_reset();
    seal_reset();
    passphrase_reset();
}

} // namespace nimbrook
