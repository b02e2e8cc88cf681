// Partner search and the unused-entry step, on the tables alone.
#include "formats/palette/partners.h"
#include "base/console.h"
#include "formats/palette/pair_cost.h"
#include "formats/palette/tables.h"

#include <cmath>

namespace nimbrook
{

// A candidate must cost strictly less than this to be taken.
static const float no_partner_cost = 1001.0f;

void find_partners()
{
    const int32_t n = colours_used;
    for (int32_t e = 0; e < n; ++e)
        colour_stat[e].best_cost = no_partner_cost;
    for (int32_t i = 0; i + 1 < n; ++i) {
        if (!entry_used(i)) continue;
        for (int32_t j = i + 1; j < n; ++j) {
            if (!entry_used(j)) continue;
            // One evaluation serves both directions; the function is symmetric.
            const float c = pair_cost(i, j);
            if (carried_bits(i) != 0 && c < colour_stat[i].best_cost) {
                pair_table[i].partner = static_cast<uint8_t>(j);
                colour_stat[i].best_cost = c;
            }
            if (carried_bits(j) != 0 && c < colour_stat[j].best_cost) {
                pair_table[j].partner = static_cast<uint8_t>(i);
                colour_stat[j].best_cost = c;
            }
        }
    }
}

// Need of an entry for a copy of its own: more bits and a dearer partner first.
static double unused_key(int32_t e)
{
    return std::sqrt(static_cast<double>(carried_bits(e))) *
           static_cast<double>(colour_stat[e].best_cost);
}

void use_unused_entries()
{
    const double threshold = unused_mode > 1 ? 3.0 : 20.0;
    uint8_t list[palette_rows];
    int32_t count = 0;
    for (int32_t e = colours_used - 1; e >= 0; --e)
        if (threshold < colour_stat[e].best_cost) list[count++] = static_cast<uint8_t>(e);

    // Insertion sort, ascending. The key being placed is rounded to single, the
    // keys it passes are not: of equal keys the scan order (higher index first)
    // survives, so the lowest index ends nearest the end and is served first.
    for (int32_t n = 1; n < count; ++n) {
        const uint8_t v = list[n];
        const float key = static_cast<float>(unused_key(v));
        int32_t k = n;
        while (k > 0 && key < unused_key(list[k - 1])) {
            list[k] = list[k - 1];
            --k;
        }
        list[k] = v;
    }

    // Only entries inside the file's colour table can be filled.
    for (int32_t k = 0; count > 0 && k < bmp_palette_entries; ++k) {
        if (entry_used(k)) continue;
        const uint8_t s = list[--count];
        pair_table[s].partner = static_cast<uint8_t>(k);
        for (int32_t c = 0; c < 3; ++c)
            palette_colour[k][c] = palette_colour[s][c];
        if (k + 1 > colours_used) colours_used = static_cast<uint16_t>(k + 1);
    }
}

void give_entry_zero_partner()
{
    if (carried_bits(0) == 0 || pair_table[0].partner != 0) return;
    int32_t best = -1;
    float best_cost = 0.0f;
    for (int32_t j = 1; j < colours_used; ++j) {
        if (!entry_used(j)) continue;
        const float c = pair_cost(0, j);
        if (best < 0 || c < best_cost) {
            best = j;
            best_cost = c;
        }
    }
    if (best < 0)
        fatal(exit_capacity, "Error: Palette has no colour to pair with entry 0 - aborting.\n");
    pair_table[0].partner = static_cast<uint8_t>(best);
}

} // namespace nimbrook
