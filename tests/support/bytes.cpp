// Seeded random contents of the test kit.
#include "support/bytes.h"

#include <random>

namespace nimbrook_test
{

bytes random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    bytes b(n);
    for (uint8_t &x : b)
        x = static_cast<uint8_t>(gen());
    return b;
}

uint32_t next_random(uint32_t &state)
{
    if (state == 0) state = 0x9E3779B9u;
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

bytes random_payload(size_t n, uint32_t seed)
{
    bytes b;
    b.reserve(n);
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i)
        b.push_back(static_cast<uint8_t>(next_random(state) & 0xFF));
    return b;
}

} // namespace nimbrook_test
