// Partner search over the used palette entries, and copies of hard-to-pair
// colours into entries that no pixel shows.
#pragma once

#include <cstdint>

namespace nimbrook
{

// best_cost of entries 0..colours_used-1 starts at 1001.0; every entry that
// carries bits takes as partner the used entry of least pair cost (strictly
// less wins, so of equal costs the lowest index). Writes best_cost, partner.
void find_partners();

// Not with -nu. Entries whose best_cost exceeds the threshold (20.0, or 3.0
// with -u), most needy first, get an unused entry inside the colour table
// holding a copy of their colour as partner. Raises colours_used past the
// highest entry filled. Writes partner, palette_colour, colours_used.
void use_unused_entries();

// Entry 0 carrying bits with itself as partner (no partner below 1001.0 and
// no free slot) cannot switch a pixel to the other parity: it takes the used
// entry of least pair cost, whatever that cost. Without another used entry the
// payload cannot be carried: status 8, before anything is written.
void give_entry_zero_partner();

} // namespace nimbrook
