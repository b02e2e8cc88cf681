// Costs of changing a sample by +1 and by -1, for the syndrome-trellis coder:
// low where a change hides in texture or noise, high in smooth areas, infinite
// where the change is impossible (the end of the range) or would show at once
// (perfectly flat areas, digital silence). Computed band by band, so memory
// stays bounded whatever the file's size. Holds no state.
#pragma once

#include <cstdint>

namespace nimbrook
{

constexpr int32_t cost_picture_halo = 9;  // rows of context a picture band needs above and below
constexpr int32_t cost_sound_halo = 11;   // frames of context a sound band needs before and after
constexpr float cost_steer_factor = 9.0f; // steer_costs' discount of the direction of neighbours

// Bytes of workspace one picture_costs call needs for count rows (the same
// for any count).
int64_t picture_cost_workspace_bytes(int32_t width, int32_t channels, int32_t count);

// Pictures: channels 1 (grey levels) or 3 (B, G, R interleaved, one byte
// each). rows points at row first; row r is at rows + (r - first) * stride
// (stride may be negative), and rows max(0, first - cost_picture_halo) ..
// min(height, first + count + cost_picture_halo) - 1 must be readable. Writes
// count * width * channels costs to plus and minus in the samples' order (row
// by row, pixel by pixel, channels as given): plus[i] the cost of sample i
// going up by 1, minus[i] of going down by 1; in colour the direction towards
// the pixel's other channels is the cheaper. INFINITY: plus at 255, minus at
// 0, both where the sample's channel is equal over its 3x3 neighbourhood. A
// band's result equals that band of the whole picture's result, and does not
// depend on which way up the rows come.
void picture_costs(const uint8_t *rows, int64_t stride, int32_t width, int32_t height,
                   int32_t channels, int32_t first, int32_t count, float *plus, float *minus,
                   void *workspace);

// Bytes of workspace one picture_cost_tile call needs for tiles of that many
// columns (any number of rows).
int64_t picture_tile_workspace_bytes(int32_t columns, int32_t channels);

// A tile of picture_costs' result: rows first .. first + count - 1, columns
// left .. left + columns - 1, so that memory stays bounded however wide the
// picture. rows points at pixel left of row first: channel c of pixel x of row
// r is at rows + (r - first) * stride + (x - left) * channels + c, readable for
// rows max(0, first - cost_picture_halo) .. min(height, first + count +
// cost_picture_halo) - 1 and columns max(0, left - cost_picture_halo) ..
// min(width, left + columns + cost_picture_halo) - 1. The costs of that sample
// go to plus[i] and minus[i], i = origin + (r - first) * pitch + (x - left) *
// channels + c, where 0 <= i < size; nothing else is written (origin may be
// negative: a tile may start before the caller's samples). Equal to the same
// samples of the whole picture's result.
void picture_cost_tile(const uint8_t *rows, int64_t stride, int32_t width, int32_t height,
                       int32_t channels, int32_t first, int32_t count, int32_t left,
                       int32_t columns, float *plus, float *minus, int64_t origin, int64_t pitch,
                       int64_t size, void *workspace);

// Bytes of workspace one sound_costs call needs for count frames.
int64_t sound_cost_workspace_bytes(int32_t channels, int64_t count);

// Sound: width 1 (8-bit unsigned) or 2 (16-bit signed little-endian), channels
// interleaved. frames points at frame first as the bytes lie in the file;
// frames max(0, first - cost_sound_halo) .. min(total, first + count +
// cost_sound_halo) - 1 must be readable. Writes count * channels costs to plus
// and minus in the samples' order. INFINITY at the range ends (plus at 255 or
// 32767, minus at 0 or -32768) and, both, where a sample equals the two
// samples before and the two after it in its channel (digital silence, flat
// runs). A band's result equals that band of the whole sound's result.
void sound_costs(const uint8_t *frames, int32_t width, int32_t channels, int64_t total,
                 int64_t first, int64_t count, float *plus, float *minus, void *workspace);

// Colour-mapped pictures: a change moves a pixel to its entry's partner, one
// direction and so one cost. entry_cost[e] is the colour difference of entry e
// to its partner (INFINITY for an entry that carries no bit); writes
// cost[i] = entry_cost[indices[i]] for count pixels.
void palette_costs(const uint8_t *indices, int64_t count, const float *entry_cost, float *cost);

// Steers a picture band's directions after earlier passes. changes[i] in
// {-1, 0, +1} is the change already made to sample i (0 where none or not yet
// decided), laid out as the band's samples, row r at
// changes + (r - first) * width * channels, with rows first - 1 .. first +
// count readable where they lie in the picture. For each sample of the band,
// d = the sum of the changes of the other channels of its pixel and of its own
// channel at the 4 neighbouring pixels; d > 0 divides plus by
// cost_steer_factor, d < 0 divides minus by it.
void steer_costs(const int8_t *changes, int32_t width, int32_t height, int32_t channels,
                 int32_t first, int32_t count, float *plus, float *minus);

// steer_costs' sum d for one sample, where only a stretch of samples can have
// changed: changes[k] is the change of the k-th of n consecutive samples in
// the picture's order (row by row, pixel by pixel, channel by channel), every
// other sample counts as unchanged; the sample is the k-th, channel c of pixel
// x of row r. Divide plus by cost_steer_factor where d > 0, minus where d < 0.
inline int32_t steer_sum(const int8_t *changes, int64_t n, int64_t k, int64_t width, int64_t height,
                         int64_t channels, int64_t x, int64_t r, int64_t c)
{
    auto at = [&](int64_t q) -> int32_t { return q >= 0 && q < n ? changes[q] : 0; };
    int32_t d = 0;
    for (int64_t o = 0; o < channels; ++o)
        if (o != c) d += at(k - c + o);
    if (x > 0) d += at(k - channels);
    if (x + 1 < width) d += at(k + channels);
    if (r > 0) d += at(k - width * channels);
    if (r + 1 < height) d += at(k + width * channels);
    return d;
}

} // namespace nimbrook
