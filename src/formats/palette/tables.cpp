// Storage of the palette tables. Owns colour_stat, palette_colour, pair_table,
// colours_used, palette_tail and tally_prefix_left (state.h); no statics.
#include "formats/palette/tables.h"
#include "base/memory.h"

namespace nimbrook
{

// Holds the 256-row tables in two lifetimes: colour_stat and palette_colour last only while hiding
// is prepared, pair_table until the next take or reset.
colour_stat_row *colour_stat;
uint16_t (*palette_colour)[3];
pair_row *pair_table;
uint16_t colours_used;
int32_t palette_tail;
int32_t tally_prefix_left;

void palette_tables_reset()
{
    release_palette_work();
    give_memory(pair_table);
    pair_table = nullptr;
    colours_used = 0;
    palette_tail = 0;
    // tally_pixel counts this down only once prefix_done is set; until 0, each pixel tallied
    // carries a bit.
    tally_prefix_left = 8;
}

void take_pair_table()
{
    give_memory(pair_table);
    // give_entry_zero_partner relies on the zero fill: partner 0 in row 0 means none was found.
    pair_table = static_cast<pair_row *>(take_zeroed(palette_rows, sizeof *pair_table));
}

void take_palette_colour()
{
    give_memory(palette_colour);
    palette_colour = static_cast<uint16_t(*)[3]>(take_zeroed(palette_rows, sizeof *palette_colour));
}

void take_colour_stat()
{
    give_memory(colour_stat);
    colour_stat = static_cast<colour_stat_row *>(take_zeroed(palette_rows, sizeof *colour_stat));
}

void release_palette_work()
{
    give_memory(colour_stat);
    // Cleared because the next take_colour_stat hands this pointer to give_memory again.
    colour_stat = nullptr;
    give_memory(palette_colour);
    palette_colour = nullptr;
}

} // namespace nimbrook
