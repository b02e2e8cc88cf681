// The chained byte scrambler applied to every byte that enters the carrier, and
// its inverse. y = c XOR W(x XOR previous y), with W linear over GF(2).
#pragma once

#include "base/state.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace nimbrook
{

// W(2^i) for i = 0..7: linearly independent over GF(2), so W is invertible.
inline constexpr uint8_t whiten_table[8] = {0x8E, 0x35, 0x61, 0xD3, 0x1B, 0xA6, 0x4C, 0xF9};
inline constexpr uint8_t whiten_constant = 0x5A;

// The linear map given by eight column bytes, applied to t.
constexpr uint8_t apply_linear(const uint8_t (&table)[8], uint32_t t)
{
    uint32_t y = 0;
    for (int i = 0; i < 8; ++i)
        if ((t >> i) & 1u) y ^= table[i];
    return static_cast<uint8_t>(y);
}

// U = W^-1 column by column: U(2^i) is the t with W(t) = 2^i. The search over
// all bytes also proves at compile time that W is a bijection.
constexpr std::array<uint8_t, 8> invert_whiten_table()
{
    std::array<uint8_t, 8> u{};
    for (int i = 0; i < 8; ++i) {
        int found = 0;
        for (uint32_t t = 0; t < 256; ++t) {
            if (apply_linear(whiten_table, t) == (1u << i)) {
                u[static_cast<size_t>(i)] = static_cast<uint8_t>(t);
                ++found;
            }
        }
        if (found != 1) throw "whiten_table is not invertible"; // compile-time only
    }
    return u;
}

inline constexpr std::array<uint8_t, 8> unwhiten_table_arr = invert_whiten_table();
inline constexpr uint8_t unwhiten_table[8] = {
    unwhiten_table_arr[0], unwhiten_table_arr[1], unwhiten_table_arr[2], unwhiten_table_arr[3],
    unwhiten_table_arr[4], unwhiten_table_arr[5], unwhiten_table_arr[6], unwhiten_table_arr[7]};
inline constexpr uint8_t unwhiten_constant = apply_linear(unwhiten_table, whiten_constant);

// Whole-byte maps derived from the eight-entry tables, one lookup per byte
// instead of eight XORs: whiten_map[t] = c XOR W(t), unwhiten_map[y] = U(c) XOR U(y).
constexpr std::array<uint8_t, 256> make_map(const uint8_t (&table)[8], uint8_t constant)
{
    std::array<uint8_t, 256> m{};
    for (uint32_t t = 0; t < 256; ++t)
        m[t] = static_cast<uint8_t>(constant ^ apply_linear(table, t));
    return m;
}
inline constexpr std::array<uint8_t, 256> whiten_map = make_map(whiten_table, whiten_constant);
inline constexpr std::array<uint8_t, 256> unwhiten_map =
    make_map(unwhiten_table, unwhiten_constant);

// Whitens x against the chain and advances it.
inline uint8_t whiten(uint8_t x)
{
    const uint8_t y = whiten_map[static_cast<uint8_t>(x ^ whiten_state)];
    whiten_state = y;
    return y;
}

// Undoes whiten for the received whitened byte y and advances the chain.
inline uint8_t unwhiten(uint8_t y)
{
    const uint8_t x = static_cast<uint8_t>(unwhiten_map[y] ^ unwhiten_prev);
    unwhiten_prev = y;
    return x;
}

// Both chains back to their start value; nothing else changes.
void whiten_reset();

// Whitens n bytes in place, exactly as n calls of whiten in order would.
void whiten_bytes(uint8_t *bytes, size_t n);
// Unwhitens n received bytes in place, exactly as n calls of unwhiten would.
void unwhiten_bytes(uint8_t *bytes, size_t n);

} // namespace nimbrook
