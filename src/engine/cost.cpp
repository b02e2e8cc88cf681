// Stand-in costs: every change costs 1, except past the range.
#include "engine/cost.h"

#include <cmath>

namespace nimbrook
{

int64_t picture_cost_workspace_bytes(int32_t, int32_t, int32_t)
{
    return 64;
}

void picture_costs(const uint8_t *rows, int64_t stride, int32_t width, int32_t, int32_t channels,
                   int32_t, int32_t count, float *plus, float *minus, void *)
{
    const int64_t per_row = int64_t{width} * channels;
    for (int32_t r = 0; r < count; ++r) {
        const uint8_t *row = rows + r * stride;
        for (int64_t i = 0; i < per_row; ++i) {
            plus[r * per_row + i] = row[i] == 255 ? INFINITY : 1.0f;
            minus[r * per_row + i] = row[i] == 0 ? INFINITY : 1.0f;
        }
    }
}

int64_t sound_cost_workspace_bytes(int32_t, int64_t)
{
    return 64;
}

void sound_costs(const uint8_t *frames, int32_t width, int32_t channels, int64_t, int64_t,
                 int64_t count, float *plus, float *minus, void *)
{
    for (int64_t i = 0; i < count * channels; ++i) {
        int32_t v = 0, lo = 0, hi = 255;
        if (width == 1) {
            v = frames[i];
        } else {
            v = static_cast<int16_t>(frames[2 * i] | frames[2 * i + 1] << 8);
            lo = -32768;
            hi = 32767;
        }
        plus[i] = v == hi ? INFINITY : 1.0f;
        minus[i] = v == lo ? INFINITY : 1.0f;
    }
}

void palette_costs(const uint8_t *indices, int64_t count, const float *entry_cost, float *cost)
{
    for (int64_t i = 0; i < count; ++i)
        cost[i] = entry_cost[indices[i]];
}

void steer_costs(const int8_t *, int32_t, int32_t, int32_t, int32_t, int32_t, float *, float *) {}

} // namespace nimbrook
