// The capacity rule of a carrier, worked out on its own from the number of
// carrier samples and the bits each may hold, so that the tests check the
// program's figures instead of repeating them. One model for every format.
#pragma once

#include "support/bytes.h"

#include <cstdint>
#include <string>

namespace nimbrook_test
{

// A generated carrier and what its layout alone says about it.
struct media_case {
    bytes file;
    int64_t samples = 0;       // carrier samples of the whole file
    int density = 1;           // most payload bits per sample
    bool only_entry_0 = false; // colour-mapped bitmap whose pixels all show entry 0
};

// Largest payload a run takes at all (268435455 bytes).
inline constexpr int64_t payload_limit = 268435455;

// Samples the length prefix of a payload of length bytes takes: 8, 16, 24 or 32.
int32_t prefix_bits(int64_t length);

// Payload bytes that fit when reserved samples are set aside for the prefix:
// ((samples - reserved) * density) / 8, truncated toward zero (so negative
// when the prefix does not fit), at most payload_limit.
int64_t payload_room(int64_t samples, int32_t density, int64_t reserved);

// The number an info run prints: the room left beside the prefix a payload of
// the whole carrier would need, never below 0.
int64_t info_capacity(int64_t samples, int32_t density);

// Largest payload the carrier takes, or -1 when not even an empty one fits.
int64_t exact_capacity(int64_t samples, int32_t density);
// The same, 0 when nothing fits.
int64_t largest_payload(int64_t samples, int32_t density);

// The room of -p in a carrier of samples samples: at most one bit a sample,
// less the salt region (min(4096, n / 8)) and the header block (min(4096, a
// quarter of the rest)); each chunk of 65536 payload bytes adds 16. -1 for a
// carrier too small to hold even an empty payload.
int64_t keyed_capacity(int64_t samples);

// "You may hide up to N bytes in <path>.\n", the info run's last line.
std::string capacity_line(int64_t count, const std::string &path);

} // namespace nimbrook_test
