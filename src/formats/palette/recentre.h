// Colour re-centring: entries that receive switched pixels move to the mean
// colour of the pixels that will show them; the parities go into the red bytes.
#pragma once

#include <cstdint>

namespace nimbrook
{

// All 256 entries of palette_colour go from L*a*b* back to RGB, each channel
// limited to 0..255; the moving is skipped with -nc. Every entry that carries
// bits or receives switched pixels gets its parity in the lowest bit of red.
// Writes weight, sum_l, sum_a, sum_b and palette_colour.
void recentre_colours();

} // namespace nimbrook
