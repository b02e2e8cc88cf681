// Hiding in a colour-mapped bitmap through the built program, extracting
// again, and checking the written file against what the palette scheme allows.
#pragma once

#include "support/bmp_builder.h"

#include <string>
#include <vector>

namespace nimbrook_test
{

// For a carrier of pixel_count samples and this payload: the bit each pixel
// must carry after hiding (0 or 1), or -1 for a pixel that carries none.
// Worked out with the program's own bit stream, spreader and whitening.
std::vector<int8_t> carried_pattern(const bytes &payload, int64_t pixel_count);

struct round_trip {
    bool check_with_identify = false; // ImageMagick must still read the result
};

// Hides payload in a copy of f with the switches opts, extracts it, and checks
// with gtest assertions: statuses 0, payload identical, size unchanged, only
// pixels, the colour table and (unless -nu or a 12-byte header) the counts at
// 46..53 changed; fourth bytes 0; counts equal and in range; every carrying
// pixel's entry has the carried bit in its red byte; a pixel changes only when
// it carries a bit, always to one partner per entry, of the other parity; with
// -nc the colours of shown entries keep green and blue and move red by 2 at most.
void hide_extract_check(const palette_bmp &f, const bytes &payload,
                        const std::vector<std::string> &opts, const round_trip &how = {});

} // namespace nimbrook_test
