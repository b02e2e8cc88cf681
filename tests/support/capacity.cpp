// The capacity model of the tests.
#include "support/capacity.h"

namespace nimbrook_test
{

int32_t prefix_bits(int64_t length)
{
    if (length < 64) return 8;
    if (length < 41024) return 16;
    if (length < 1089600) return 24;
    return 32;
}

int64_t payload_room(int64_t samples, int32_t density, int64_t reserved)
{
    const int64_t n = (samples - reserved) * density / 8; // C++ division truncates toward zero
    return n > payload_limit ? payload_limit : n;
}

int64_t info_capacity(int64_t samples, int32_t density)
{
    // The prefix is chosen for the whole carrier, so the figure can fall below exact_capacity.
    // With 514 samples of one bit, 514 / 8 = 64 asks for 16 bits and leaves 62 bytes, while 63
    // bytes fit beside an 8-bit prefix.
    const int64_t n = payload_room(samples, density, prefix_bits(samples * density / 8));
    return n < 0 ? 0 : n;
}

int64_t exact_capacity(int64_t samples, int32_t density)
{
    // Each prefix length serves one range of payload lengths: the largest
    // payload is the best top of a range that still fits beside its prefix.
    const int64_t lows[4] = {0, 64, 41024, 1089600};
    const int64_t highs[4] = {63, 41023, 1089599, payload_limit};
    int64_t best = -1;
    for (int c = 0; c < 4; ++c) {
        const int64_t fits = payload_room(samples, density, prefix_bits(lows[c]));
        const int64_t top = fits < highs[c] ? fits : highs[c];
        // A range counts only if its smallest payload fits: 520 one-bit samples leave 63 bytes
        // beside a 16-bit prefix, below 64, so the best stays 63 from the first range.
        if (top >= lows[c] && top > best) best = top;
    }
    return best;
}

int64_t largest_payload(int64_t samples, int32_t density)
{
    const int64_t n = exact_capacity(samples, density);
    return n < 0 ? 0 : n;
}

std::string capacity_line(int64_t count, const std::string &path)
{
    return "You may hide up to " + std::to_string(count) + " bytes in <" + path + ">.\n";
}

int64_t keyed_capacity(int64_t samples)
{
    const int64_t salt = samples / 8 < 4096 ? samples / 8 : 4096;
    const int64_t header = (samples - salt) / 4 < 4096 ? (samples - salt) / 4 : 4096;
    // The smallest carrier that passes has 2340 samples: salt 292, header 512, and 1536 bits left
    // for 176 bytes and their 16 extra.
    if (salt < 256 || header < 512) return -1;
    const int64_t bits = samples - salt - header;
    int64_t best = 0;
    // The cost grows with the payload, so halving the interval finds the largest length that fits.
    for (int64_t lo = 0, hi = bits / 8; lo <= hi;) {
        const int64_t mid = (lo + hi) / 2;
        if (8 * (mid + 16 * ((mid + 65535) / 65536)) <= bits) {
            best = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return best < payload_limit ? best : payload_limit;
}

} // namespace nimbrook_test
