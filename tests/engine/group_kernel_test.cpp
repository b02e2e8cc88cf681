// The eight-sample group kernels, the whole-run whitening and the batched block
// processors against the sample-by-sample loops: the same samples, bytes, bit
// buffers, spreader and chain states for every spreader shape, and the same
// file contents when a run ends early.
#include "base/console.h"
#include "base/harness.h"
#include "base/media_io.h"
#include "base/random.h"
#include "base/state.h"
#include "engine/bit_groups.h"
#include "engine/carrier.h"
#include "engine/spread.h"
#include "engine/stream.h"
#include "engine/whiten.h"
#include "support/capacity.h"
#include "support/cli.h"
#include "support/exit_directly.h"
#include "support/wav_builder.h"

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using namespace nimbrook;
using nimbrook_test::bytes;
using nimbrook_test::file_contents;
using nimbrook_test::file_with;

namespace
{

// A spreader in the middle of a run: bits per sample base or base + 1.
struct spreader_shape {
    int64_t slots, base, step, acc;
};

void set_spreader(const spreader_shape &s)
{
    spread_slots = s.slots;
    spread_base = s.base;
    spread_step = s.step;
    spread_acc = s.acc;
}

// Shapes from tiny to beyond the kernels' slot limit, every base the carriers
// use, steps of 0, 1 and slots - 1, and random ones.
std::vector<spreader_shape> shapes()
{
    std::vector<spreader_shape> out = {
        {1, 1, 0, 0}, // before spread_init: one bit each
        {1, 0, 0, 0}, // nothing left to spread
        {7, 0, 3, 3},
        {10, 0, 7, 5},
        {1000, 3, 999, 500}, // a full 16-bit carrier
        {1000, 0, 1, 999},
        {1000, 4, 0, 17}, // four bits in every sample
        {1000, 4, 3, 17}, // five: more than the kernels take
        {group_max_slots, 1, 12345, group_max_slots - 1},
        {group_max_slots + 1, 2, 7777777, 3}, // too many slots for the kernels
    };
    std::mt19937_64 rng(7);
    for (int i = 0; i < 40; ++i) {
        const int64_t slots = 1 + static_cast<int64_t>(rng() % (i < 20 ? 200 : 100000000));
        const int64_t step = static_cast<int64_t>(rng() % static_cast<uint64_t>(slots));
        const int64_t base = static_cast<int64_t>(rng() % 4);
        out.push_back(
            {slots, base, step, static_cast<int64_t>(rng() % static_cast<uint64_t>(slots))});
    }
    return out;
}

// Everything an embedder may change.
struct hide_outcome {
    bytes samples;
    uint32_t take_buf;
    int32_t take_count;
    int64_t spread_acc, payload_remaining;
    uint8_t whiten_state;
    uint64_t random_pool;
    int32_t random_pool_count;
};

bool operator==(const hide_outcome &a, const hide_outcome &b)
{
    return a.samples == b.samples && a.take_buf == b.take_buf && a.take_count == b.take_count &&
           a.spread_acc == b.spread_acc && a.payload_remaining == b.payload_remaining &&
           a.whiten_state == b.whiten_state && a.random_pool == b.random_pool &&
           a.random_pool_count == b.random_pool_count;
}

// With match, the matching embedders from a fixed seed, with pool_left coins
// left in the pool at the start.
hide_outcome embed_with(int32_t groups, int32_t width, const spreader_shape &shape, bytes samples,
                        const bytes &payload, uint32_t held, int32_t held_count, int32_t match = 0,
                        int32_t pool_left = 0)
{
    reset_state();
    bit_groups_on = groups;
    random_test_seeded = 1;
    random_test_seed = static_cast<uint64_t>(held_count) * 977 + held;
    random_take(1); // seeds the generator and leaves 63 coins
    for (int32_t drop = 63 - pool_left; drop > 0; drop -= 32)
        random_take(drop < 32 ? drop : 32);
    set_spreader(shape);
    payload_file = file_with(payload);
    payload_remaining = static_cast<int64_t>(payload.size());
    byte_source = payload_source;
    take_buf = held;
    take_count = held_count;
    whiten_state = static_cast<uint8_t>(held * 37 + 11);
    const int32_t count = static_cast<int32_t>(samples.size()) / width;
    if (width == 1)
        (match ? embed_match8 : embed_bits8)(samples.data(), count);
    else
        (match ? embed_match16 : embed_bits16)(samples.data(), count);
    std::fclose(payload_file);
    payload_file = nullptr;
    random_test_seeded = 0; // a harness hook: reset_state leaves it
    return {samples,           take_buf,     take_count,  spread_acc,
            payload_remaining, whiten_state, random_pool, random_pool_count};
}

// Everything the extracting side may change; out is what reached payload_file.
struct extract_outcome {
    bytes out;
    uint32_t push_buf;
    int32_t push_count;
    int64_t spread_acc, payload_remaining;
    uint8_t unwhiten_prev;
};

bool operator==(const extract_outcome &a, const extract_outcome &b)
{
    return a.out == b.out && a.push_buf == b.push_buf && a.push_count == b.push_count &&
           a.spread_acc == b.spread_acc && a.payload_remaining == b.payload_remaining &&
           a.unwhiten_prev == b.unwhiten_prev;
}

extract_outcome extract_with(int32_t groups, int32_t width, const spreader_shape &shape,
                             const bytes &samples, uint32_t held, int32_t held_count)
{
    reset_state();
    bit_groups_on = groups;
    set_spreader(shape);
    payload_file = std::tmpfile();
    payload_remaining = INT64_MAX / 2;
    byte_sink = payload_sink;
    push_buf = held;
    push_count = held_count;
    unwhiten_prev = static_cast<uint8_t>(held * 91 + 5);
    const int32_t count = static_cast<int32_t>(samples.size()) / width;
    if (width == 1)
        push_samples8(samples.data(), count);
    else
        push_samples16(samples.data(), count);
    extract_outcome r{file_contents(payload_file), push_buf,     push_count, spread_acc,
                      payload_remaining,           unwhiten_prev};
    std::fclose(payload_file);
    payload_file = nullptr;
    return r;
}

} // namespace

TEST(GroupKernels, EmbedExactlyAsTheSampleLoop)
{
    if (!bit_groups_available()) GTEST_SKIP() << "no group kernels on this processor";
    std::mt19937 rng(11);
    const int32_t counts[] = {0, 1, 7, 8, 9, 63, 5120, 10240, 10247, 25001};
    for (const spreader_shape &shape : shapes()) {
        for (int32_t width : {1, 2}) {
            const int32_t count = counts[rng() % std::size(counts)];
            const int32_t held_count = static_cast<int32_t>(rng() % 8);
            const uint32_t held = static_cast<uint32_t>(rng()) & ((1u << held_count) - 1u);
            SCOPED_TRACE(::testing::Message() << "slots " << shape.slots << " base " << shape.base
                                              << " step " << shape.step << " width " << width
                                              << " count " << count << " held " << held_count);
            const bytes samples =
                nimbrook_test::random_bytes(static_cast<size_t>(count * width), rng());
            const bytes payload =
                nimbrook_test::random_bytes(static_cast<size_t>(count) + 64, rng());
            const hide_outcome each =
                embed_with(0, width, shape, samples, payload, held, held_count);
            const hide_outcome groups =
                embed_with(1, width, shape, samples, payload, held, held_count);
            EXPECT_TRUE(each == groups);
            if (width == 2) { // the high bytes of 16-bit samples never change
                for (size_t i = 1; i < samples.size(); i += 2)
                    ASSERT_EQ(groups.samples[i], samples[i]);
            }
            // Matching: the same samples and coins, whatever the pool held.
            const int32_t pool = static_cast<int32_t>(rng() % 64);
            EXPECT_TRUE(embed_with(0, width, shape, samples, payload, held, held_count, 1, pool) ==
                        embed_with(1, width, shape, samples, payload, held, held_count, 1, pool));
        }
    }
}

// Samples within 2^4 of the ends of their range, where a candidate leaves the
// range and a tie still draws its coin: the matching kernels move them and
// draw exactly as the sample loop does.
TEST(GroupKernels, MatchAtTheRangeEndsExactlyAsTheSampleLoop)
{
    if (!bit_groups_available()) GTEST_SKIP() << "no group kernels on this processor";
    std::mt19937 rng(23);
    const int32_t count = 5000;
    for (const spreader_shape &shape : shapes()) {
        for (int32_t width : {1, 2}) {
            SCOPED_TRACE(::testing::Message() << "slots " << shape.slots << " base " << shape.base
                                              << " width " << width);
            bytes samples(static_cast<size_t>(count * width));
            for (int32_t i = 0; i < count; ++i) {
                const uint32_t near = rng() % 16;
                const int32_t top = rng() % 2;
                if (width == 1) {
                    samples[i] = static_cast<uint8_t>(top ? 255 - near : near);
                } else { // 32767 - near or -32768 + near, little-endian
                    const uint32_t v = top ? 0x7FFFu - near : 0x8000u + near;
                    samples[2 * i] = static_cast<uint8_t>(v);
                    samples[2 * i + 1] = static_cast<uint8_t>(v >> 8);
                }
            }
            const bytes payload =
                nimbrook_test::random_bytes(static_cast<size_t>(count) + 64, rng());
            const int32_t pool = static_cast<int32_t>(rng() % 64);
            EXPECT_TRUE(embed_with(0, width, shape, samples, payload, 5, 3, 1, pool) ==
                        embed_with(1, width, shape, samples, payload, 5, 3, 1, pool));
        }
    }
}

TEST(GroupKernels, ExtractExactlyAsTheSampleLoop)
{
    if (!bit_groups_available()) GTEST_SKIP() << "no group kernels on this processor";
    std::mt19937 rng(12);
    const int32_t counts[] = {0, 1, 7, 8, 9, 63, 5120, 10240, 10247, 25001};
    for (const spreader_shape &shape : shapes()) {
        for (int32_t width : {1, 2}) {
            const int32_t count = counts[rng() % std::size(counts)];
            const int32_t held_count = static_cast<int32_t>(rng() % 8);
            const uint32_t held = static_cast<uint32_t>(rng()) & ((1u << held_count) - 1u);
            SCOPED_TRACE(::testing::Message() << "slots " << shape.slots << " base " << shape.base
                                              << " step " << shape.step << " width " << width
                                              << " count " << count << " held " << held_count);
            const bytes samples =
                nimbrook_test::random_bytes(static_cast<size_t>(count * width), rng());
            EXPECT_TRUE(extract_with(0, width, shape, samples, held, held_count) ==
                        extract_with(1, width, shape, samples, held, held_count));
        }
    }
}

TEST(Whiten, WholeRunsMatchOneByteAtATime)
{
    std::mt19937 rng(13);
    for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 100, 4099}) {
        SCOPED_TRACE(n);
        const bytes plain = nimbrook_test::random_bytes(n, static_cast<uint32_t>(rng()));
        const uint8_t start = static_cast<uint8_t>(rng());
        bytes one = plain, all = plain;
        whiten_state = start;
        for (uint8_t &b : one)
            b = whiten(b);
        const uint8_t state_one = whiten_state;
        whiten_state = start;
        whiten_bytes(all.data(), all.size());
        EXPECT_EQ(all, one);
        EXPECT_EQ(whiten_state, state_one);

        unwhiten_prev = start;
        for (uint8_t &b : one)
            b = unwhiten(b);
        const uint8_t prev_one = unwhiten_prev;
        unwhiten_prev = start;
        unwhiten_bytes(all.data(), all.size());
        EXPECT_EQ(all, plain);
        EXPECT_EQ(one, plain);
        EXPECT_EQ(unwhiten_prev, prev_one);
    }
}

// The payload ends (it shrank) in the middle of a batch: status 12, the chunks
// before the one that ran dry are written back, that one and all later ones not.
TEST(EmbedBlock, PayloadEndingInsideABatchLeavesTheEarlierChunksWritten)
{
    constexpr int32_t chunks = 30;
    constexpr size_t block = static_cast<size_t>(chunks) * chunk_bytes;
    const bytes before = nimbrook_test::random_bytes(block + 100, 21);
    // Two bits per 8-bit sample: 2560 payload bytes per chunk; 5 chunks and a bit.
    const bytes payload = nimbrook_test::random_bytes(5 * 2560 + 100, 22);
    const spreader_shape two_bits = {1 << 20, 2, 0, 1 << 19};
    for (int32_t groups : {0, 1}) {
        if (groups && !bit_groups_available()) continue;
        SCOPED_TRACE(groups);
        // The first five chunks as a run with enough payload changes them.
        bytes expected = before;
        reset_state();
        bit_groups_on = groups;
        set_spreader(two_bits);
        payload_file = file_with(payload);
        payload_remaining = static_cast<int64_t>(payload.size());
        byte_source = payload_source;
        for (int32_t c = 0; c < 5; ++c)
            embed_bits8(expected.data() + 50 + c * chunk_bytes, chunk_bytes);
        std::fclose(payload_file);

        const std::string path = nimbrook_test::temp_dir() + "/batch.bin";
        nimbrook_test::write_file(path, before);
        const std::string payload_path = nimbrook_test::temp_dir() + "/payload.bin";
        nimbrook_test::write_file(payload_path, payload);
        EXPECT_EXIT(
            {
                reset_state();
                fatal_hook = nimbrook_test::exit_directly;
                bit_groups_on = groups;
                media_file = std::fopen(path.c_str(), "r+b");
                payload_file = std::fopen(payload_path.c_str(), "rb");
                payload_remaining = 1 << 20; // measured larger than the file now is
                byte_source = payload_source;
                sample_width = 1;
                embed_samples = embed_bits8;
                set_spreader(two_bits);
                if (media_seek(50) != 0) std::abort();
                embed_block(static_cast<int64_t>(block));
            },
            testing::ExitedWithCode(exit_past_end), "^Error: Reading past end of data to hide.\n$");
        const bytes after = nimbrook_test::read_file(path);
        ASSERT_EQ(after.size(), before.size());
        const size_t written = 50 + 5 * static_cast<size_t>(chunk_bytes);
        for (size_t i = 0; i < after.size(); ++i)
            ASSERT_EQ(after[i], i < written ? expected[i] : before[i]) << i;
    }
}

// More payload bytes complete than announced: the allowed ones reach the file
// before the run ends with status 12.
TEST(PushSamples, BytesBeforeThePastEndErrorAreWritten)
{
    const std::string path = nimbrook_test::temp_dir() + "/out.bin";
    const bytes samples = nimbrook_test::random_bytes(25000, 31);
    for (int32_t groups : {0, 1}) {
        if (groups && !bit_groups_available()) continue;
        SCOPED_TRACE(groups);
        EXPECT_EXIT(
            {
                reset_state();
                fatal_hook = nimbrook_test::exit_directly;
                bit_groups_on = groups;
                payload_file = std::fopen(path.c_str(), "wb");
                payload_remaining = 7777; // 25000 samples at 4 bits make 12500 bytes
                byte_sink = payload_sink;
                set_spreader({25000, 4, 0, 0});
                push_samples8(samples.data(), 25000);
            },
            testing::ExitedWithCode(exit_past_end), "^Error: Reading past end of media file.\n$");
        EXPECT_EQ(nimbrook_test::read_file(path).size(), 7777u);
    }
}

namespace
{

void add_one(uint8_t *samples, int32_t count)
{
    for (int32_t i = 0; i < count * sample_width; ++i)
        samples[i] = static_cast<uint8_t>(samples[i] + 1);
}

} // namespace

// Blocks close to each other, as bitmap rows with padding are, come from the
// read-ahead window: each block byte changes once, the gaps never, and a new
// run on another file never sees the bytes of the last one.
TEST(EmbedBlock, RowsWithGapsChangeOnceAndTheGapsNot)
{
    constexpr size_t row = 3001, stride = 3004, rows = 150, offset = 54;
    for (uint32_t seed : {61u, 62u}) {
        SCOPED_TRACE(seed);
        const bytes before = nimbrook_test::random_bytes(offset + rows * stride, seed);
        reset_state();
        media_file = file_with(before);
        sample_width = 1;
        embed_samples = add_one;
        for (size_t r = 0; r < rows; ++r) {
            ASSERT_EQ(media_seek(static_cast<int64_t>(offset + r * stride)), 0);
            embed_block(static_cast<int64_t>(row));
        }
        const bytes after = file_contents(media_file);
        std::fclose(media_file);
        media_file = nullptr;
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 0; i < after.size(); ++i) {
            const bool sample = i >= offset && (i - offset) % stride < row;
            ASSERT_EQ(after[i], static_cast<uint8_t>(before[i] + (sample ? 1 : 0))) << i;
        }
    }
}
