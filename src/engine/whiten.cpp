// Chaining state of the scrambler, and its whole-run forms for many bytes at
// once. Owns whiten_state and unwhiten_prev.
#include "engine/whiten.h"

namespace nimbrook
{

uint8_t whiten_state;
uint8_t unwhiten_prev;

void whiten_reset()
{
    whiten_state = whiten_start;
    unwhiten_prev = whiten_start;
}

// The chain y[j] = whiten_map[x[j]] XOR W(y[j-1]) unrolled over eight bytes:
//   y[j] = XOR over i <= j of W^(j-i)(whiten_map[x[i]])  XOR  W^(j+1)(y[-1]).
// whiten_group[i][x] holds the share of x at position i in all eight result
// bytes (byte j at bits 8j), whiten_carry[y] the share of the byte before the
// group. A group then costs nine independent lookups and one lookup on the
// chain, instead of eight lookups one after the other.
using group_table = std::array<std::array<uint64_t, 256>, 8>;

constexpr group_table make_whiten_group()
{
    group_table t{};
    for (size_t i = 0; i < 8; ++i) {
        for (uint32_t x = 0; x < 256; ++x) {
            uint64_t word = 0;
            uint8_t share = whiten_map[x];
            for (size_t j = i; j < 8; ++j) {
                word |= uint64_t{share} << (8 * j);
                share = apply_linear(whiten_table, share);
            }
            t[i][x] = word;
        }
    }
    return t;
}

constexpr std::array<uint64_t, 256> make_whiten_carry()
{
    std::array<uint64_t, 256> t{};
    for (uint32_t y = 0; y < 256; ++y) {
        uint64_t word = 0;
        uint8_t share = apply_linear(whiten_table, y);
        for (size_t j = 0; j < 8; ++j) {
            word |= uint64_t{share} << (8 * j);
            share = apply_linear(whiten_table, share);
        }
        t[y] = word;
    }
    return t;
}

static constexpr group_table whiten_group = make_whiten_group();
static constexpr std::array<uint64_t, 256> whiten_carry = make_whiten_carry();

void whiten_bytes(uint8_t *bytes, size_t n)
{
    uint8_t prev = whiten_state;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint8_t *b = bytes + i;
        const uint64_t y = whiten_carry[prev] ^ whiten_group[0][b[0]] ^ whiten_group[1][b[1]] ^
                           whiten_group[2][b[2]] ^ whiten_group[3][b[3]] ^ whiten_group[4][b[4]] ^
                           whiten_group[5][b[5]] ^ whiten_group[6][b[6]] ^ whiten_group[7][b[7]];
        for (size_t j = 0; j < 8; ++j)
            b[j] = static_cast<uint8_t>(y >> (8 * j));
        prev = b[7];
    }
    for (; i < n; ++i) {
        prev = whiten_map[static_cast<uint8_t>(bytes[i] ^ prev)];
        bytes[i] = prev;
    }
    whiten_state = prev;
}

void unwhiten_bytes(uint8_t *bytes, size_t n)
{
    // Each byte depends on the received byte before it, not on a result: no chain.
    uint8_t prev = unwhiten_prev;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t y = bytes[i];
        bytes[i] = static_cast<uint8_t>(unwhiten_map[y] ^ prev);
        prev = y;
    }
    unwhiten_prev = prev;
}

} // namespace nimbrook
