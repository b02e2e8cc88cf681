// Preparation of a colour-mapped bitmap: the first block function of such a
// file; it builds the palette scheme, then hands over to the row walker.
#pragma once

#include <cstdint>

namespace nimbrook {

int64_t palette_prepare();

} // namespace nimbrook
