// Palette-index embedders and reader. They rely on pair_table as palette
// preparation leaves it: every entry a carrying pixel shows has a partner of
// the other parity.
#include "palette/palette_carrier.h"
#include "engine/spread.h"
#include "engine/stream.h"
#include "formats/media_io.h"
#include "front/state.h"
#include "palette/tables.h"

namespace nimbrook {

// The pixel goes to its entry's partner when the bit differs from the entry's
// parity; the new index is not looked at again.
static inline void place_bit(uint8_t &pixel)
{
    const pair_row &row = pair_table[pixel];
    if (take_bits(1) != row.parity) pixel = row.partner;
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

void embed_palette(uint8_t *pixels, int32_t count)
{
    for (int32_t i = 0; i < count; ++i)
        if (spread_next() != 0) place_bit(pixels[i]);
}

uint32_t read_palette_bit(int32_t bits)
{
    const uint32_t index = read_u8();
    return bits != 0 ? pair_table[index].parity : 0;
}

} // namespace nimbrook
