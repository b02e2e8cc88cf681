// Cost of making two palette entries partners: their weighted L*a*b* distance,
// scaled by how the dry run's bits on their pixels lean.
#pragma once

#include <cstdint>

namespace nimbrook
{

// Entries i and j (palette_colour in L*a*b* form, colour_stat counts filled).
// Symmetric to the bit; 0 or more, at most twice the plain distance.
float pair_cost(int32_t i, int32_t j);

} // namespace nimbrook
