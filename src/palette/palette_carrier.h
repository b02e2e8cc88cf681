// Carrier of 8-bit colour-mapped bitmaps: a pixel carries the parity of its
// palette entry and is switched to the entry's partner to change it.
#pragma once

#include <cstdint>

namespace nimbrook {

void embed_palette_prefix(uint8_t *pixels, int32_t count);
uint32_t read_palette_bit(int32_t bits);

} // namespace nimbrook
