// Re-centring of the palette after the parity assignment, and the parity bits.
#include "formats/palette/recentre.h"
#include "base/state.h"
#include "formats/palette/colour.h"
#include "formats/palette/tables.h"

namespace nimbrook
{

// sum += channel * count, in double, held in single.
static float add_product(float sum, int32_t channel, float count)
{
    return static_cast<float>(static_cast<double>(sum) +
                              static_cast<double>(static_cast<float>(channel)) * count);
}

// Mean + 0.5 truncated toward zero: -2.3 gives -1 and -2.7 gives -2.
static int32_t mean_channel(float sum, float weight)
{
    return static_cast<int32_t>(static_cast<double>(sum) / weight + 0.5);
}

// An RGB channel that lab_to_rgb left outside the byte range (a mean of
// dissimilar colours can lie outside the gamut), limited to 0..255.
static uint16_t clamp_channel(uint16_t channel)
{
    const int32_t v = static_cast<int16_t>(channel);
    return static_cast<uint16_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

void recentre_colours()
{
    // Pixels switched to each partner, and the sums of their colours.
    for (int32_t i = 0; i < colours_used; ++i) {
        if (carried_bits(i) == 0) continue;
        colour_stat_row &p = colour_stat[pair_table[i].partner];
        const float m = static_cast<float>(mismatch_count(i));
        const uint16_t *c = palette_colour[i];
        p.weight = static_cast<float>(static_cast<double>(p.weight) + m);
        p.sum_l = add_product(p.sum_l, lab_l(c), m);
        p.sum_a = add_product(p.sum_a, lab_a(c), m);
        p.sum_b = add_product(p.sum_b, lab_b(c), m);
    }

    for (int32_t e = 0; e < palette_rows; ++e) {
        colour_stat_row &s = colour_stat[e];
        uint16_t *c = palette_colour[e];
        if (change_colours && s.weight > 0.0f) {
            // Its own pixels that stay join the pixels switched to it.
            const float k = static_cast<float>(keep_count(e));
            s.weight = static_cast<float>(static_cast<double>(s.weight) + k);
            s.sum_l = add_product(s.sum_l, lab_l(c), k);
            s.sum_a = add_product(s.sum_a, lab_a(c), k);
            s.sum_b = add_product(s.sum_b, lab_b(c), k);
            c[0] = static_cast<uint16_t>(mean_channel(s.sum_l, s.weight));
            c[1] = static_cast<uint16_t>(static_cast<int16_t>(mean_channel(s.sum_a, s.weight)));
            c[2] = static_cast<uint16_t>(static_cast<int16_t>(mean_channel(s.sum_b, s.weight)));
        }
        lab_to_rgb(c);
        for (int32_t k = 0; k < 3; ++k)
            c[k] = clamp_channel(c[k]);
        // The limiting comes first, so the red byte written keeps the parity.
        if (carried_bits(e) != 0 || s.weight > 0.0f)
            c[0] = static_cast<uint16_t>((c[0] & ~1u) | pair_table[e].parity);
    }
}

} // namespace nimbrook
