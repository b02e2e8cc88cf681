// Conversion of one palette_colour entry between 8-bit RGB and the 16-bit
// L*a*b* form (scaled L* = 655.35 L*, unsigned; scaled a*, b* = 256 a*, 256 b*, signed).
#pragma once

#include <cstdint>

namespace nimbrook
{

// colour holds red, green, blue (0..255); on return scaled L*, a*, b*.
void rgb_to_lab(uint16_t *colour);
// colour holds scaled L*, a*, b*; on return red, green, blue. A colour outside
// the RGB gamut comes back with channels below 0 or above 255, as 16-bit
// two's complement; the caller brings them into byte range.
void lab_to_rgb(uint16_t *colour);

} // namespace nimbrook
