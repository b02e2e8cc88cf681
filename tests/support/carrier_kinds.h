// Every kind of carrier the program takes, once: the fault tests, the
// round-trip property and the memory check iterate this list, so that a new
// format or sample layout is one row here and every one of them covers it.
#pragma once

#include "support/capacity.h"

#include <cstdint>
#include <vector>

namespace nimbrook_test
{

struct carrier_kind {
    const char *name;
    // A small carrier of the kind, its contents from seed, built by the kit's
    // builder of its format.
    media_case (*make)(uint32_t seed);
    // A hide writes the file anew (a PNG picture): its size and bytes outside
    // the samples may change, where every other kind changes samples in place.
    bool rewritten;
    // -i reports a capacity (a 12-bit WAV file is refused unless a hide
    // rewrites it as 16-bit: status 31).
    int info_status;
};

// The kinds of this build (PNG pictures only where it reads them).
const std::vector<carrier_kind> &carrier_kinds();

// A PNG picture of colour type colour and depth bits per sample, width x
// height pixels, as a media_case.
media_case make_png(int colour, int depth, uint32_t width, uint32_t height, uint32_t seed);

} // namespace nimbrook_test
