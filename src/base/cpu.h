// What the processor offers the engine's fast paths, asked once per run by
// carrier_reset.
#pragma once

#include <cstdint>

namespace nimbrook
{

// 1 when this processor runs the group kernels (x86-64 with 256-bit integer
// lanes and a fast bit deposit); otherwise the carriers go sample by sample.
int32_t bit_groups_available();

} // namespace nimbrook
