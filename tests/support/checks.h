// Checked runs of the program over a file written for the case: a round trip
// (hide, compare every byte outside the carrier, extract, compare the payload)
// and a hide of one byte more than fits.
#pragma once

#include "support/bytes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nimbrook_test
{

// Lists the offsets where before and after differ in bits outside mask
// (or in size: then one entry, SIZE_MAX). Empty when only carrier bits changed.
std::vector<size_t> changes_outside(const bytes &before, const bytes &after, const bytes &mask);

// Hides payload in a copy of media (named name), checks status 0, silence,
// same size and no change outside mask; extracts it and checks it is the
// payload. With pipes the payload goes in through standard input from a pipe
// and comes out through standard output into a pipe.
void check_round_trip(const std::string &name, const bytes &media, const bytes &mask,
                      const bytes &payload, bool pipes);

// Hides one byte more than fits: status 8, the capacity message, file unchanged.
void check_over_capacity(const std::string &name, const bytes &media, int64_t largest);

} // namespace nimbrook_test
