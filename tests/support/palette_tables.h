// Palette tables set up in memory for the unit tests of the palette steps.
#pragma once

#include "base/harness.h"
#include "base/state.h"
#include "formats/palette/colour.h"
#include "formats/palette/tables.h"

#include <cstdint>
#include <unistd.h>

namespace nimbrook_test
{

// Fresh state and all three tables, zero-filled; every entry black in L*a*b*.
inline void fresh_tables()
{
    nimbrook::reset_state();
    nimbrook::bmp_palette_entries = nimbrook::palette_rows;
    nimbrook::take_pair_table();
    nimbrook::take_palette_colour();
    nimbrook::take_colour_stat();
}

// Entry e in L*a*b* form of the RGB colour, with its dry-run counts.
inline void set_entry(int32_t e, uint16_t r, uint16_t g, uint16_t b, int32_t zeros = 0,
                      int32_t ones = 0, int32_t extra_pixels = 0)
{
    uint16_t *c = nimbrook::palette_colour[e];
    c[0] = r;
    c[1] = g;
    c[2] = b;
    nimbrook::rgb_to_lab(c);
    nimbrook::colour_stat[e].zeros = zeros;
    nimbrook::colour_stat[e].ones = ones;
    nimbrook::colour_stat[e].pixels = zeros + ones + extra_pixels;
    if (nimbrook::colours_used < e + 1) nimbrook::colours_used = static_cast<uint16_t>(e + 1);
}

// Entry e with scaled L*a*b* values given directly.
inline void set_lab(int32_t e, int32_t l, int32_t a, int32_t b)
{
    uint16_t *c = nimbrook::palette_colour[e];
    c[0] = static_cast<uint16_t>(l);
    c[1] = static_cast<uint16_t>(static_cast<int16_t>(a));
    c[2] = static_cast<uint16_t>(static_cast<int16_t>(b));
}

// For the statement of a death test: the forked child leaves through _exit,
// so that no exit handler of the test process (such as the removal of its
// temporary directory) runs in the child.
inline void leave_without_exit_handlers()
{
    nimbrook::fatal_hook = [](int32_t status) { _exit(status); };
}

} // namespace nimbrook_test
