// Spreader, length prefix and capacity rule.
#include "base/console.h"
#include "base/harness.h"
#include "base/state.h"
#include "engine/spread.h"
#include "support/capacity.h"
#include "support/exit_directly.h"

#include <gtest/gtest.h>
#include <vector>

using namespace nimbrook;

namespace
{

// Draws one bit count per slot and returns them in order. It starts from reset state, so runs
// don't affect each other.
std::vector<int32_t> spread_run(int64_t slots_after_prefix, int64_t bits)
{
    reset_state();
    stored_length = bits / 8; // whole bytes only in callers below
    // The eight extra samples are taken up by the one-byte prefix passed to spread_init, which
    // leaves slots_after_prefix slots for the message.
    sample_count = slots_after_prefix + 8;
    spread_init(1);
    // The byte length above loses the odd bits (3 bits give length 0), so the quotient and
    // remainder are written from the exact bit count. This has to follow spread_init, because
    // spread_slots is the divisor.
    spread_base = bits / spread_slots;
    spread_step = bits % spread_slots;
    std::vector<int32_t> out;
    for (int64_t i = 0; i < slots_after_prefix; ++i)
        out.push_back(spread_next());
    return out;
}

} // namespace

TEST(Spread, ExamplesFromTheSlotsAndBits)
{
    struct row {
        int64_t slots, bits;
        std::vector<int32_t> expected;
    };
    // The accumulator starts at half the slots, rounded down. For 3 slots and 4 bits it starts at
    // 1: 5 / 3 gives 1 and leaves 2, 6 / 3 gives 2 and leaves 0, 4 / 3 gives 1 and leaves 1.
    const row rows[] = {
        {5, 3, {1, 0, 1, 0, 1}},
        {3, 4, {1, 2, 1}},
        {4, 8, {2, 2, 2, 2}},
        {10, 7, {1, 0, 1, 1, 1, 0, 1, 1, 0, 1}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.slots);
        EXPECT_EQ(spread_run(r.slots, r.bits), r.expected);
    }
}

TEST(Spread, MatchesTheDivisionRuleAndSumsExactly)
{
    // The compare-and-subtract spreader must equal (acc + bits) / slots, remainder kept.
    for (int64_t slots = 1; slots < 60; ++slots) {
        for (int64_t bits = 0; bits <= slots * 4; bits += 3) {
            const std::vector<int32_t> got = spread_run(slots, bits);
            // After one draw per slot the accumulator is back at its starting value, since slots *
            // bits is a multiple of slots. That is why the sum equals bits exactly, with nothing
            // left over.
            int64_t acc = slots >> 1, sum = 0;
            for (int64_t i = 0; i < slots; ++i) {
                const int64_t q = (acc + bits) / slots;
                acc = (acc + bits) % slots;
                ASSERT_EQ(got[static_cast<size_t>(i)], q) << slots << " " << bits << " " << i;
                sum += q;
            }
            EXPECT_EQ(sum, bits);
        }
    }
}

TEST(Spread, BeforeInitEverySampleCarriesOneBit)
{
    reset_state();
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(spread_next(), 1);
    // The draws before spread_init must also leave the accumulator at zero.
    EXPECT_EQ(spread_acc, 0);
}

TEST(Spread, NoSlotLeftGivesZeroBitsAndNoDivision)
{
    reset_state();
    // The one-byte prefix uses up all eight samples, so the slot count that would be the divisor
    // is zero.
    sample_count = 8;
    stored_length = 0;
    spread_init(1);
    EXPECT_EQ(spread_next(), 0);
    sample_count = 3; // smaller than its prefix
    stored_length = 5;
    spread_init(4);
    EXPECT_EQ(spread_next(), 0);
}

TEST(LengthPrefix, EncodesEveryClassBoundary)
{
    struct row {
        int64_t length;
        std::vector<uint8_t> first_to_last;
    };
    // Each class starts counting where the one before it ends. Length 41023 is stored as 41023 -
    // 64 = 0x9FFF on top of 0x4000, giving DF FF; 41024 then opens the three-byte class at E0 00
    // 00.
    const row rows[] = {
        {0, {0x00}},
        {63, {0x3F}},
        {64, {0x40, 0x00}},
        {41023, {0xDF, 0xFF}},
        {41024, {0xE0, 0x00, 0x00}},
        {1089599, {0xEF, 0xFF, 0xFF}},
        {1089600, {0xF0, 0x00, 0x00, 0x00}},
        {269525055, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.length);
        reset_state();
        stored_length = r.length;
        uint8_t buf[4] = {};
        const int32_t n = encode_length_prefix(buf);
        ASSERT_EQ(static_cast<size_t>(n), r.first_to_last.size());
        std::vector<uint8_t> sent;
        // The encoder puts the byte that is sent first at the highest index, so the buffer is read
        // downwards.
        for (int32_t i = n - 1; i >= 0; --i)
            sent.push_back(buf[i]);
        EXPECT_EQ(sent, r.first_to_last);
        EXPECT_EQ(prefix_bits_for(r.length), 8 * n);
    }
}

TEST(LengthPrefix, DecodesWhatWasEncodedAcrossTheWholeRange)
{
    std::vector<int64_t> lengths;
    for (int64_t l = 0; l < 70; ++l)
        lengths.push_back(l);
    for (int64_t base : {int64_t{41024}, int64_t{1089600}, int64_t{269525055 + 1}})
        for (int64_t d = -300; d < 300; ++d)
            lengths.push_back(base + d);
    // A coarse walk through the insides of the classes; the loops above cover the edges closely.
    for (int64_t l = 70; l < 269525055; l += 977)
        lengths.push_back(l);
    for (int64_t l : lengths) {
        if (l > max_payload) continue; // longer lengths are refused (status 9)
        reset_state();
        stored_length = l;
        uint8_t buf[4] = {};
        const int32_t n = encode_length_prefix(buf);
        // Clearing the state here means the length compared below can come from the decoder alone,
        // not from the value set for encoding.
        reset_state();
        sample_count = int64_t{1} << 33; // large enough for any length
        density = 4;
        int32_t done = 0;
        for (int32_t i = n - 1; i >= 0; --i) {
            // Checked before each byte, so a decoder that finishes early fails here; the last byte
            // must then report 1.
            ASSERT_EQ(done, 0) << l;
            done = decode_prefix_byte(buf[i]);
        }
        ASSERT_EQ(done, 1) << l;
        ASSERT_EQ(prefix_count, n) << l;
        ASSERT_EQ(stored_length, l);
    }
}

TEST(LengthPrefix, ClassOfLength)
{
    EXPECT_EQ(prefix_bits_for(63), 8);
    EXPECT_EQ(prefix_bits_for(64), 16);
    EXPECT_EQ(prefix_bits_for(41023), 16);
    EXPECT_EQ(prefix_bits_for(41024), 24);
    EXPECT_EQ(prefix_bits_for(1089599), 24);
    EXPECT_EQ(prefix_bits_for(1089600), 32);
}

TEST(Capacity, TruncatesTowardZeroAndIsCapped)
{
    struct row {
        int64_t samples;
        int32_t dens;
        int64_t reserved, expected;
    };
    // The reserved amount counts samples, not bits, and comes off before the density is applied:
    // (100 - 8) * 2 / 8 = 23. Too few samples give a negative result once the shortfall reaches a
    // whole byte.
    const row rows[] = {
        {100, 2, 8, 23},
        {9, 1, 8, 0},
        {5, 2, 8, 0},    // -6 / 8
        {0, 1, 8, -1},   // -8 / 8
        {2, 4, 32, -15}, // -120 / 8
        {512, 1, 8, 63},
        {int64_t{1} << 29, 4, 32, 268435440},
        {(int64_t{1} << 29) + 64, 4, 32, 268435455}, // capped
        {int64_t{1} << 40, 4, 8, 268435455},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.samples);
        reset_state();
        sample_count = r.samples;
        density = r.dens;
        EXPECT_EQ(capacity_for(r.reserved), r.expected);
    }
}

TEST(LengthPrefix, ImplausibleLengthEndsWithStatusNine)
{
    // The statement runs in a child process, so the hook and the state it sets don't reach the
    // other tests.
    EXPECT_EXIT(
        {
            reset_state();
            fatal_hook = nimbrook_test::exit_directly;
            sample_count = 100;
            density = 1;
            decode_prefix_byte(0x3F); // 63 > (100 - 1) / 8
        },
        testing::ExitedWithCode(exit_no_hidden_data),
        "Error: File seems not to contain hidden data.\n");
}

// The longest payload that fits, against the kit's model, around the sample
// counts where each prefix class gives way to the next, at every density.
TEST(Capacity, LargestPayloadMatchesTheModelAtEveryClassBoundary)
{
    // Counts around the eight samples of a one-byte prefix at density 1, where room for a payload
    // begins.
    std::vector<int64_t> counts = {0, 7, 8, 9, 15, 16, 100};
    for (int32_t dens : {1, 2, 4}) {
        // the sample counts whose room reaches a class's end: 8 * length / dens + prefix
        for (int64_t end : {int64_t{63}, int64_t{64}, int64_t{41023}, int64_t{41024},
                            int64_t{1089599}, int64_t{1089600}, int64_t{268435455}})
            for (int64_t prefix : {8, 16, 24, 32})
                for (int64_t d : {-9, -1, 0, 1, 9})
                    counts.push_back(end * 8 / dens + prefix + d);
    }
    // Counts built for one density are tried at the others too. For example, length 63 at density
    // 2 with a prefix of 8 gives 63 * 8 / 2 + 8 = 260 samples, and the offsets step to either side
    // of it.
    for (int32_t dens : {1, 2, 4}) {
        for (int64_t n : counts) {
            if (n < 0) continue;
            SCOPED_TRACE(testing::Message() << n << " samples, density " << dens);
            reset_state();
            sample_count = n;
            density = dens;
            EXPECT_EQ(largest_payload(), nimbrook_test::exact_capacity(n, dens));
        }
    }
}
