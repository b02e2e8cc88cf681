// The one table from a file's first byte to its format's recogniser. A
// recogniser is called with that byte consumed and keeps the shape of every
// other: signature, straight-line reads, checks, reports, one install call,
// the block function, the count. No state.
#include "formats/recognise.h"
#include "base/media_io.h"
#include "formats/bmp.h"
#include "formats/png.h"
#include "formats/voc.h"
#include "formats/wav.h"

namespace nimbrook
{

struct recogniser {
    uint8_t first;                        // the first byte of the format's files
    int32_t (*open)(next_block_fn *slot); // its recogniser
};

static const recogniser recognisers[] = {
    {'B', open_bmp},  // "BM": Windows and OS/2 bitmaps
    {'C', open_voc},  // "Creative Voice File"
    {'R', open_wav},  // "RIFF" ... "WAVE"
    {0x89, open_png}, // 0x89 "PNG" CR LF 0x1A LF
};

int32_t recognise_media(next_block_fn *slot)
{
    const uint32_t first = read_u8();
    for (const recogniser &r : recognisers)
        if (r.first == first) return r.open(slot);
    return 0;
}

} // namespace nimbrook
