// Colour-mapped carrier: not built yet.
#include "palette/palette_carrier.h"
#include "front/console.h"

namespace nimbrook {

void embed_palette_prefix(uint8_t *, int32_t)
{
    fatal(exit_unknown_format, "Error: File format not recognized.\n");
}

uint32_t read_palette_bit(int32_t)
{
    fatal(exit_unknown_format, "Error: File format not recognized.\n");
}

} // namespace nimbrook
