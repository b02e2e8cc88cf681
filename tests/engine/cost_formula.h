// The cost formulas computed the plain way, stage by stage over whole arrays
// with every neighbour mirrored where it is read: slow and obviously the
// formulas of engine/cost.cpp's head, so the fast versions (rings of rows,
// tiles, 256-bit lanes) can be checked against them bit for bit.
#pragma once

#include <cstdint>
#include <vector>

namespace cost_formula
{

// Costs of every sample of a picture (top row first, rows of width * channels bytes).
void picture(const std::vector<uint8_t> &pixels, int32_t width, int32_t height, int32_t channels,
             std::vector<float> &plus, std::vector<float> &minus);

// Costs of every sample of a sound (bytes as in the file, width 1 or 2).
void sound(const std::vector<uint8_t> &bytes, int32_t width, int32_t channels, int64_t total,
           std::vector<float> &plus, std::vector<float> &minus);

} // namespace cost_formula
