// Bytes to bits and back: take_bits, push_bits, and the prefix and payload
// sources and sinks with their slot switches.
#include "base/console.h"
#include "base/harness.h"
#include "base/state.h"
#include "engine/carrier.h"
#include "engine/spread.h"
#include "engine/stream.h"
#include "engine/whiten.h"
#include "support/exit_directly.h"
#include "support/reference_embed.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <vector>

using namespace nimbrook;

namespace
{

// Plain bytes handed out by queue_source, counted.
std::vector<uint8_t> queue;
size_t queue_pos;
int32_t queue_source()
{
    return queue.at(queue_pos++);
}

// Fills the queue with the plain bytes that whiten, from the start value, to whitened.
void queue_whitened(const std::vector<uint8_t> &whitened)
{
    reset_state();
    queue.clear();
    queue_pos = 0;
    for (uint8_t w : whitened)
        queue.push_back(unwhiten(w));
    whiten_reset();
    byte_source = queue_source;
}

std::vector<int32_t> sunk;
void collect_sink(int32_t byte)
{
    sunk.push_back(byte);
}

std::vector<int32_t> read_requests;
uint32_t sample_value;
uint32_t counting_reader(int32_t bits)
{
    read_requests.push_back(bits);
    return sample_value & low_mask(bits);
}

FILE *file_with(const std::vector<uint8_t> &data)
{
    FILE *f = std::tmpfile();
    if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
    std::fflush(f);
    return f;
}

} // namespace

TEST(TakeBits, HandsOutEachWhitenedByteLeastSignificantBitFirst)
{
    queue_whitened({0xB1});
    const uint32_t expected[8] = {1, 0, 0, 0, 1, 1, 0, 1};
    for (uint32_t e : expected)
        EXPECT_EQ(take_bits(1), e);
    EXPECT_EQ(queue_pos, 1u);
    EXPECT_EQ(take_count, 0);
    EXPECT_EQ(take_buf, 0u);
}

// The third of three 3-bit requests takes the last two bits of the first byte
// in result bits 0 and 1 and the first bit of the second byte in bit 2; the
// second byte is fetched only then.
TEST(TakeBits, RequestsStraddleBytesAndFetchOnlyWhenNeeded)
{
    queue_whitened({0b10110110, 0b00000001});
    EXPECT_EQ(take_bits(3), 0b110u);
    EXPECT_EQ(queue_pos, 1u);
    EXPECT_EQ(take_bits(3), 0b110u);
    EXPECT_EQ(queue_pos, 1u);
    EXPECT_EQ(take_bits(3),
              0b110u); // bits 6, 7 of the first (0, 1 -> "10") and bit 0 of the second
    EXPECT_EQ(queue_pos, 2u);
    EXPECT_EQ(take_count, 7);
    EXPECT_EQ(take_bits(4), 0u);
    EXPECT_EQ(take_bits(3), 0u);
    EXPECT_EQ(queue_pos, 2u);
}

TEST(TakeBits, MixedWidthsReproduceTheBitStream)
{
    std::vector<uint8_t> whitened;
    for (int i = 0; i < 64; ++i)
        whitened.push_back(static_cast<uint8_t>(i * 37 + 11));
    queue_whitened(whitened);
    const int32_t widths[] = {1, 2, 3, 4, 8, 5, 7, 6};
    std::vector<uint32_t> got_bits;
    for (int round = 0; round < 16; ++round) {
        const int32_t n = widths[round % 8];
        const uint32_t v = take_bits(n);
        for (int32_t b = 0; b < n; ++b)
            got_bits.push_back((v >> b) & 1u);
    }
    for (size_t i = 0; i < got_bits.size(); ++i)
        ASSERT_EQ(got_bits[i], (whitened[i / 8] >> (i % 8)) & 1u) << i;
}

// Before spread_init every sample carries one bit: eight samples give one byte,
// unwhitened, to the sink.
TEST(PushBits, OneBitPerSampleAssemblesUnwhitenedBytes)
{
    const std::vector<uint8_t> whitened = nimbrook_test::reference_whiten({0x3C, 0xA5});
    reset_state();
    sunk.clear();
    byte_sink = collect_sink;
    read_requests.clear();
    read_sample = counting_reader;
    for (uint8_t w : whitened) {
        for (int i = 0; i < 8; ++i) {
            sample_value = 0xFE | ((w >> i) & 1u);
            push_bits();
        }
    }
    EXPECT_EQ(sunk, (std::vector<int32_t>{0x3C, 0xA5}));
    EXPECT_EQ(read_requests, std::vector<int32_t>(16, 1));
    EXPECT_EQ(push_count, 0);
}

TEST(PushBits, ZeroBitsStillConsumeOneSample)
{
    reset_state();
    sample_count = 16;
    stored_length = 0;
    spread_init(1);
    sunk.clear();
    byte_sink = collect_sink;
    read_requests.clear();
    read_sample = counting_reader;
    push_buf = 0x5;
    push_count = 3;
    sample_value = 0xFF;
    push_bits();
    EXPECT_EQ(read_requests, std::vector<int32_t>{0});
    EXPECT_EQ(push_buf, 0x5u);
    EXPECT_EQ(push_count, 3);
    EXPECT_TRUE(sunk.empty());
}

// A 64-byte payload: prefix 0x40 0x00. The second call is the last prefix byte:
// prefix_done, the payload rewound, and payload_source in the slot.
TEST(PrefixSource, HandsOutThePrefixThenSwitchesToThePayload)
{
    reset_state();
    std::vector<uint8_t> payload(64);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(200 - i);
    payload_file = file_with(payload); // left at its end, as after measuring
    stored_length = 64;
    payload_remaining = 64;
    sample_count = 1000;
    density = 1;
    byte_source = prefix_source;

    EXPECT_EQ(byte_source(), 0x40);
    EXPECT_EQ(prefix_done, 0);
    EXPECT_EQ(byte_source, &prefix_source);
    EXPECT_EQ(spread_slots, 1000 - 16); // spread_init(2) on the first call
    EXPECT_EQ(byte_source(), 0x00);
    EXPECT_EQ(prefix_done, 1);
    EXPECT_EQ(byte_source, &payload_source);
    for (size_t i = 0; i < payload.size(); ++i)
        ASSERT_EQ(byte_source(), payload[i]) << i;
    EXPECT_EQ(payload_remaining, 0);
    std::fclose(payload_file);
}

TEST(PrefixSource, AskingPastThePayloadIsStatusTwelve)
{
    EXPECT_EXIT(
        {
            reset_state();
            fatal_hook = nimbrook_test::exit_directly;
            payload_file = file_with({7});
            stored_length = 1;
            payload_remaining = 1;
            sample_count = 100;
            byte_source = prefix_source;
            byte_source();
            byte_source();
            byte_source();
        },
        testing::ExitedWithCode(exit_past_end), "^Error: Reading past end of data to hide.\n$");
}

// A payload that ends before its measured length (it shrank) must not be hidden as garbage.
TEST(PrefixSource, PayloadShorterThanMeasuredIsStatusTwelve)
{
    EXPECT_EXIT(
        {
            reset_state();
            fatal_hook = nimbrook_test::exit_directly;
            payload_file = file_with({7, 8});
            stored_length = 5;
            payload_remaining = 5;
            sample_count = 100;
            byte_source = prefix_source;
            for (int i = 0; i < 6; ++i)
                byte_source();
        },
        testing::ExitedWithCode(exit_past_end), "Error: Reading past end of data to hide.\n");
}

TEST(PrefixSink, SwitchesToThePayloadOnceTheLengthIsComplete)
{
    struct sink_case {
        const char *name;
        std::vector<int32_t> prefix;
        int64_t length;
    };
    const sink_case cases[] = {
        {"0 announced", {0x00}, 0},
        {"63, one byte", {0x3F}, 63},
        {"64", {0x40, 0x00}, 64},
        {"41023", {0xDF, 0xFF}, 41023},
        {"41024", {0xE0, 0x00, 0x00}, 41024},
    };
    for (const sink_case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_state();
        sample_count = 1000000;
        density = 4;
        byte_sink = prefix_sink;
        for (size_t i = 0; i < c.prefix.size(); ++i) {
            EXPECT_EQ(byte_sink, &prefix_sink);
            byte_sink(c.prefix[i]);
        }
        EXPECT_EQ(byte_sink, &payload_sink);
        EXPECT_EQ(stored_length, c.length);
        EXPECT_EQ(payload_remaining, c.length);
        EXPECT_EQ(spread_slots, 1000000 - 8 * static_cast<int64_t>(c.prefix.size()));
    }
}

TEST(PayloadSink, WritesTheAnnouncedBytesAndRefusesMore)
{
    reset_state();
    payload_file = std::tmpfile();
    payload_remaining = 3;
    payload_sink(1);
    payload_sink(2);
    payload_sink(255);
    std::fflush(payload_file);
    std::rewind(payload_file);
    uint8_t back[4] = {};
    EXPECT_EQ(std::fread(back, 1, 4, payload_file), 3u);
    EXPECT_EQ(back[0], 1);
    EXPECT_EQ(back[1], 2);
    EXPECT_EQ(back[2], 255);
    EXPECT_EQ(payload_remaining, 0);
    EXPECT_EXIT(
        {
            fatal_hook = nimbrook_test::exit_directly;
            payload_sink(4);
        },
        testing::ExitedWithCode(exit_past_end), "^Error: Reading past end of media file.\n$");
    std::fclose(payload_file);
}
