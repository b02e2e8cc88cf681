// Literal model of the hidden-data layout.
#include "support/reference_embed.h"
#include "engine/whiten.h"

namespace nimbrook_test
{

// Works out the samples a carrier should hold once a payload is hidden in it. The embedding puts
// the length prefix before the payload, whitens both as one chain, then deals the bits out to the
// samples in order. The prefix takes one to four bytes and its first byte tells which: a length of
// 1000 leaves 936 above 64, giving 0x43 0xA8.
std::vector<uint8_t> reference_prefix(int64_t length)
{
    if (length < 64) return {static_cast<uint8_t>(length)};
    if (length < 41024) {
        const int64_t v = length - 64;
        return {static_cast<uint8_t>(0x40 + (v >> 8)), static_cast<uint8_t>(v & 0xFF)};
    }
    if (length < 1089600) {
        const int64_t v = length - 41024;
        return {static_cast<uint8_t>(0xE0 + (v >> 16)), static_cast<uint8_t>((v >> 8) & 0xFF),
                static_cast<uint8_t>(v & 0xFF)};
    }
    const int64_t v = length - 1089600;
    return {static_cast<uint8_t>(0xF0 + (v >> 24)), static_cast<uint8_t>((v >> 16) & 0xFF),
            static_cast<uint8_t>((v >> 8) & 0xFF), static_cast<uint8_t>(v & 0xFF)};
}

std::vector<uint8_t> reference_whiten(const std::vector<uint8_t> &plain)
{
    std::vector<uint8_t> out;
    uint8_t state = nimbrook::whiten_start;
    for (uint8_t x : plain) {
        // The state is the byte put out last, so the bytes must be taken in order, prefix first.
        const uint8_t t = static_cast<uint8_t>(x ^ state);
        uint8_t y = nimbrook::whiten_constant;
        for (int i = 0; i < 8; ++i)
            if ((t >> i) & 1) y = static_cast<uint8_t>(y ^ nimbrook::whiten_table[i]);
        out.push_back(y);
        state = y;
    }
    return out;
}

std::vector<uint32_t> reference_embed(const std::vector<uint32_t> &samples, int32_t density,
                                      const std::vector<uint8_t> &payload)
{
    (void)density; // the spreader alone decides; density only bounds it
    const std::vector<uint8_t> prefix = reference_prefix(static_cast<int64_t>(payload.size()));
    std::vector<uint8_t> plain = prefix;
    plain.insert(plain.end(), payload.begin(), payload.end());
    const std::vector<uint8_t> whitened = reference_whiten(plain);
    // The bit stream, least significant bit of each whitened byte first.
    std::vector<uint32_t> bits;
    for (uint8_t w : whitened)
        for (int i = 0; i < 8; ++i)
            bits.push_back((w >> i) & 1u);

    std::vector<uint32_t> out = samples;
    size_t next = 0;
    const size_t prefix_samples = 8 * prefix.size();
    size_t i = 0;
    for (; i < out.size() && i < prefix_samples; ++i)
        out[i] = (out[i] & ~1u) | bits[next++];
    const int64_t slots = static_cast<int64_t>(out.size()) - static_cast<int64_t>(prefix_samples);
    // Leaves when the prefix has used up the samples, which also keeps the divisions below from
    // dividing by zero.
    if (slots <= 0) return out;
    const int64_t total = 8 * static_cast<int64_t>(payload.size());
    // As acc starts and stays below slots, the quotients add up to exactly total. One payload byte
    // over 3 slots gives 3, 2 and 3 bits.
    int64_t acc = slots >> 1;
    for (; i < out.size(); ++i) {
        const int64_t q = (acc + total) / slots;
        acc = (acc + total) % slots;
        uint32_t value = 0;
        for (int64_t b = 0; b < q; ++b)
            value |= bits[next++] << b;
        // Needs q below 32 for the shift. With an empty payload q is 0, so the mask is 0 and the
        // sample stays as it was.
        const uint32_t mask = (1u << q) - 1u;
        out[i] = (out[i] & ~mask) | value;
    }
    return out;
}

} // namespace nimbrook_test
