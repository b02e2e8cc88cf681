// Seeded random contents of the test kit, and the files that hold bytes.
#include "support/bytes.h"

#include <random>
#include <stdexcept>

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
    // Shifts and exclusive ors turn zero into zero for ever, so a zero state is replaced first.
    if (state == 0) state = 0x9E3779B9u;
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

bytes next_random_bytes(size_t n, uint32_t &state)
{
    bytes b;
    b.reserve(n);
    for (size_t i = 0; i < n; ++i)
        b.push_back(static_cast<uint8_t>(next_random(state) & 0xFF));
    return b;
}

bytes random_payload(size_t n, uint32_t seed)
{
    // The product wraps modulo 2^32 and spreads neighbouring seeds apart; seed 0 gives state 1.
    uint32_t state = seed * 2654435761u + 1;
    return next_random_bytes(n, state);
}

FILE *file_with(const bytes &data)
{
    // The file has no name to clean up and vanishes when the caller closes it.
    FILE *f = std::tmpfile();
    if (f == nullptr) throw std::runtime_error("no temporary file");
    if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
    std::fflush(f);
    std::rewind(f);
    return f;
}

bytes file_contents(FILE *f)
{
    std::fflush(f);
    std::rewind(f);
    bytes out;
    // c stays an int so that a byte of 0xFF is not taken for EOF. The position is left at the end.
    for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f))
        out.push_back(static_cast<uint8_t>(c));
    return out;
}

} // namespace nimbrook_test
