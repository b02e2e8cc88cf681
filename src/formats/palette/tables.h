// The palette tables of a colour-mapped bitmap (colour_stat, palette_colour,
// pair_table, colours_used), their allocation and the terms derived from a row.
#pragma once

#include "base/state.h"

#include <cstdint>

namespace nimbrook
{

// Rows in every palette table: one per possible pixel byte.
constexpr int32_t palette_rows = 256;

// Every table released, the counters back to their start.
void palette_tables_reset();

// pair_table, zero-filled (every partner and parity 0); fail_memory on failure.
void take_pair_table();
// palette_colour, zero-filled.
void take_palette_colour();
// colour_stat, zero-filled.
void take_colour_stat();
// Releases colour_stat and palette_colour; pair_table stays for the carrier.
void release_palette_work();

// A pixel of the picture shows the entry.
inline bool entry_used(int32_t e)
{
    return colour_stat[e].pixels != 0;
}

// Payload bits the entry's pixels carry in the dry run.
inline int32_t carried_bits(int32_t e)
{
    return colour_stat[e].zeros + colour_stat[e].ones;
}

// Pixels of the entry whose bit differs from its parity: they go to the partner.
inline int32_t mismatch_count(int32_t e)
{
    return pair_table[e].parity == 0 ? colour_stat[e].ones : colour_stat[e].zeros;
}

// Pixels of the entry that go on showing it.
inline int32_t keep_count(int32_t e)
{
    return colour_stat[e].pixels - mismatch_count(e);
}

// Scaled L* (unsigned) and a*, b* (signed) of an entry in L*a*b* form.
inline int32_t lab_l(const uint16_t *colour)
{
    return colour[0];
}
inline int32_t lab_a(const uint16_t *colour)
{
    return static_cast<int16_t>(colour[1]);
}
inline int32_t lab_b(const uint16_t *colour)
{
    return static_cast<int16_t>(colour[2]);
}

} // namespace nimbrook
