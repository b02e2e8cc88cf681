// The whitening chain and its inverse.
#include "base/state.h"
#include "engine/whiten.h"
#include "support/reference_embed.h"

#include <gtest/gtest.h>
#include <random>

using namespace nimbrook;

// Why the pairs suffice: whiten and unwhiten each keep one byte of state, and
// both set it to the whitened byte y of the step. If both states hold the same
// p before a step, unwhiten(whiten(x)) == x and both states hold y after it.
// Both chains start at the same value, so by induction over the steps every
// byte sequence is restored exactly when every pair (p, x) passes this check.
TEST(Whiten, UnwhitenRestoresEveryPairOfStateAndByte)
{
    for (uint32_t p = 0; p < 256; ++p) {
        uint32_t seen[8] = {};
        for (uint32_t x = 0; x < 256; ++x) {
            whiten_state = static_cast<uint8_t>(p);
            unwhiten_prev = static_cast<uint8_t>(p);
            const uint8_t y = whiten(static_cast<uint8_t>(x));
            ASSERT_EQ(whiten_state, y);
            ASSERT_EQ(unwhiten(y), x) << "state " << p;
            ASSERT_EQ(unwhiten_prev, y);
            seen[y >> 5] |= 1u << (y & 31);
        }
        // and whitening is a bijection for every state: no two bytes collide
        for (uint32_t w : seen)
            ASSERT_EQ(w, 0xFFFFFFFFu) << "state " << p;
    }
}

TEST(Whiten, BothChainsStartAtTheSameValueAndMatchTheTableDefinition)
{
    reset_state();
    EXPECT_EQ(whiten_state, unwhiten_prev);
    // y = c XOR W(x XOR previous y), W the XOR of the table entries of t's bits.
    std::mt19937 gen(7);
    std::vector<uint8_t> plain(1000);
    for (uint8_t &b : plain)
        b = static_cast<uint8_t>(gen());
    const std::vector<uint8_t> expected = nimbrook_test::reference_whiten(plain);
    for (size_t i = 0; i < plain.size(); ++i)
        ASSERT_EQ(whiten(plain[i]), expected[i]) << i;
    for (size_t i = 0; i < plain.size(); ++i)
        ASSERT_EQ(unwhiten(expected[i]), plain[i]) << i;
}

TEST(Whiten, ResetMakesTheNextByteWhitenAsTheFirstOne)
{
    reset_state();
    const uint8_t first = whiten(0x5C);
    const uint8_t first_zero_back = unwhiten(0x00);
    for (int i = 0; i < 777; ++i) {
        whiten(static_cast<uint8_t>(i * 31));
        unwhiten(static_cast<uint8_t>(i * 17));
    }
    take_buf = 0x1234;
    take_count = 5;
    push_buf = 0x56;
    push_count = 3;
    whiten_reset();
    EXPECT_EQ(whiten(0x5C), first);
    EXPECT_EQ(unwhiten(0x00), first_zero_back);
    // nothing else changes
    EXPECT_EQ(take_buf, 0x1234u);
    EXPECT_EQ(take_count, 5);
    EXPECT_EQ(push_buf, 0x56u);
    EXPECT_EQ(push_count, 3);
}
