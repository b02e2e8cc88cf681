// Costs of changing samples by +1 and -1 (stand-in with equal costs until the
// content-adaptive costs arrive).
#pragma once

#include <cstdint>

namespace nimbrook
{

constexpr int32_t cost_picture_halo = 9;
constexpr int32_t cost_sound_halo = 11;

int64_t picture_cost_workspace_bytes(int32_t width, int32_t channels, int32_t count);
void picture_costs(const uint8_t *rows, int64_t stride, int32_t width, int32_t height,
                   int32_t channels, int32_t first, int32_t count, float *plus, float *minus,
                   void *workspace);

int64_t sound_cost_workspace_bytes(int32_t channels, int64_t count);
void sound_costs(const uint8_t *frames, int32_t width, int32_t channels, int64_t total,
                 int64_t first, int64_t count, float *plus, float *minus, void *workspace);

void palette_costs(const uint8_t *indices, int64_t count, const float *entry_cost, float *cost);

constexpr float cost_steer_factor = 9.0f;
void steer_costs(const int8_t *changes, int32_t width, int32_t height, int32_t channels,
                 int32_t first, int32_t count, float *plus, float *minus);

} // namespace nimbrook
