// Plain low-bit carriers and the block processors: what a sample becomes, how
// blocks are cut into chunks, and where the prefix embedder hands over.
#include "base/console.h"
#include "base/harness.h"
#include "base/media_io.h"
#include "base/state.h"
#include "engine/carrier.h"
#include "engine/spread.h"
#include "engine/stream.h"
#include "engine/whiten.h"
#include "support/capacity.h"
#include "support/cli.h"
#include "support/exit_directly.h"
#include "support/reference_embed.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <vector>

using namespace nimbrook;
using nimbrook_test::file_contents;
using nimbrook_test::file_with;

namespace
{

std::vector<uint8_t> queue;
size_t queue_pos;
int32_t queue_source()
{
    return queue.at(queue_pos++);
}

// byte_source hands out plain bytes that whiten to whitened, from the start value.
void source_whitened(const std::vector<uint8_t> &whitened)
{
    queue.clear();
    queue_pos = 0;
    for (uint8_t w : whitened)
        queue.push_back(unwhiten(w));
    whiten_reset();
    byte_source = queue_source;
}

// A spreader that gives every sample after a 1-byte prefix q bits.
void spread_evenly(int32_t q, int64_t slots)
{
    sample_count = slots + 8;
    stored_length = q * slots / 8;
    spread_init(1);
}

std::vector<int32_t> chunk_sizes;
void counting_embedder(uint8_t *samples, int32_t count)
{
    chunk_sizes.push_back(count);
    for (int32_t i = 0; i < count * sample_width; ++i)
        samples[i] = static_cast<uint8_t>(samples[i] + 1);
}

} // namespace

TEST(Embed, PayloadEmbeddersReplaceOnlyTheLowBits)
{
    reset_state();
    spread_evenly(2, 4);
    source_whitened({0b01}); // bits 1, 0
    uint8_t s8[1] = {0xFF};
    embed_bits8(s8, 1);
    EXPECT_EQ(s8[0], 0xFD);

    reset_state();
    spread_evenly(4, 4);
    source_whitened({0b0101});
    uint8_t s16[2] = {0x00, 0x80}; // 0x8000, little-endian
    embed_bits16(s16, 1);
    EXPECT_EQ(s16[0], 0x05);
    EXPECT_EQ(s16[1], 0x80);
}

TEST(Embed, SampleWithZeroBitsIsLeftAloneAndTakesNothing)
{
    reset_state();
    sample_count = 20;
    stored_length = 0;
    spread_init(1);
    source_whitened({});
    uint8_t s[12];
    for (uint8_t &b : s)
        b = 0xA7;
    embed_bits8(s, 6);
    embed_bits16(s, 6);
    for (uint8_t b : s)
        EXPECT_EQ(b, 0xA7);
    EXPECT_EQ(queue_pos, 0u);
}

// With an empty payload only the eight prefix samples change, each in its lowest bit.
TEST(Embed, EmptyPayloadLeavesEverySampleAfterThePrefixUnchanged)
{
    reset_state();
    payload_file = std::tmpfile();
    stored_length = 0;
    payload_remaining = 0;
    sample_count = 40;
    byte_source = prefix_source;
    embed_samples = embed_lsb8_prefix;
    std::vector<uint8_t> s(40, 0x80);
    embed_samples(s.data(), 40);
    const uint8_t w = nimbrook_test::reference_whiten({0x00})[0];
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(s[i], 0x80 | ((w >> i) & 1)) << i;
    for (int i = 8; i < 40; ++i)
        EXPECT_EQ(s[i], 0x80) << i;
    EXPECT_EQ(embed_samples, &embed_bits8);
    std::fclose(payload_file);
}

// However a carrier is cut into chunks (the prefix ending in the middle of one,
// at its last sample, or one sample per chunk) every sample comes out as the
// literal model places its bits.
TEST(Embed, PrefixHandsOverAtTheExactSampleInAnyChunkCut)
{
    struct cut_case {
        const char *name;
        std::vector<int32_t> chunks;
    };
    const cut_case cuts[] = {
        {"one chunk", {}},
        {"prefix ends at sample 5", {2, 11}},
        {"prefix ends at a chunk's end", {8, 5, 100}},
        {"prefix ends at sample 0", {7, 1, 9}},
        {"one sample per chunk", {1}},
        {"two-byte prefix across three", {5, 6, 7, 300}},
    };
    for (int32_t width = 1; width <= 2; ++width) {
        for (size_t length : {size_t{0}, size_t{3}, size_t{70}}) {
            const int32_t samples = 320;
            const int32_t dens = width == 1 ? 1 : 4;
            if (static_cast<int64_t>(length) > nimbrook_test::largest_payload(samples, dens))
                continue;
            const std::vector<uint8_t> payload = nimbrook_test::random_bytes(length, 9);
            std::vector<uint32_t> values;
            const std::vector<uint8_t> raw = nimbrook_test::random_bytes(samples * width, 10);
            for (int32_t i = 0; i < samples; ++i)
                values.push_back(width == 1 ? raw[i] : raw[2 * i] | raw[2 * i + 1] << 8);
            const std::vector<uint32_t> expected =
                nimbrook_test::reference_embed(values, dens, payload);
            for (const cut_case &c : cuts) {
                SCOPED_TRACE(std::string(c.name) + ", width " + std::to_string(width) +
                             ", length " + std::to_string(length));
                reset_state();
                payload_file = file_with(payload);
                stored_length = static_cast<int64_t>(length);
                payload_remaining = stored_length;
                sample_count = samples;
                density = dens;
                sample_width = width;
                byte_source = prefix_source;
                embed_samples = width == 1 ? embed_lsb8_prefix : embed_lsb16_prefix;
                std::vector<uint8_t> buf = raw;
                int32_t done = 0;
                size_t k = 0;
                while (done < samples) {
                    int32_t n =
                        c.chunks.empty() ? samples : c.chunks[std::min(k, c.chunks.size() - 1)];
                    if (n > samples - done) n = samples - done;
                    embed_samples(buf.data() + done * width, n);
                    done += n;
                    ++k;
                }
                for (int32_t i = 0; i < samples; ++i) {
                    const uint32_t got = width == 1 ? buf[i] : buf[2 * i] | buf[2 * i + 1] << 8;
                    ASSERT_EQ(got, expected[i]) << "sample " << i;
                }
                EXPECT_EQ(payload_remaining, 0);
                EXPECT_EQ(take_count, 0);
                std::fclose(payload_file);
            }
        }
    }
}

TEST(EmbedBlock, CutsBlocksIntoChunksOfTenKilobytes)
{
    struct block_case {
        int32_t width;
        int64_t samples;
        std::vector<int32_t> chunks;
    };
    const block_case cases[] = {
        {1, 25000, {10240, 10240, 4520}},
        {2, 12000, {5120, 5120, 1760}},
        {1, 10240, {10240}},
        {2, 1, {1}},
    };
    for (const block_case &c : cases) {
        SCOPED_TRACE(c.samples);
        reset_state();
        const std::vector<uint8_t> before =
            nimbrook_test::random_bytes(static_cast<size_t>(c.samples * c.width) + 7, 3);
        media_file = file_with(before);
        sample_width = c.width;
        embed_samples = counting_embedder;
        chunk_sizes.clear();
        ASSERT_EQ(media_seek(3), 0);
        embed_block(c.samples);
        EXPECT_EQ(chunk_sizes, c.chunks);
        // every sample byte of the block changed once, in place; the rest not at all
        const std::vector<uint8_t> after = file_contents(media_file);
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 0; i < after.size(); ++i) {
            const bool inside = i >= 3 && i < 3 + static_cast<size_t>(c.samples * c.width);
            ASSERT_EQ(after[i], static_cast<uint8_t>(before[i] + (inside ? 1 : 0))) << i;
        }
        std::fclose(media_file);
    }
}

// A block that the file is too short to hold: status 11, and the chunks before
// the short one have been written back.
TEST(EmbedBlock, ShortBlockEndsWithElevenAfterEarlierChunks)
{
    const std::string path = nimbrook_test::temp_dir() + "/short.bin";
    const std::vector<uint8_t> before(15000, 0x10);
    nimbrook_test::write_file(path, before);
    EXPECT_EXIT(
        {
            reset_state();
            fatal_hook = nimbrook_test::exit_directly;
            media_file = std::fopen(path.c_str(), "r+b");
            sample_width = 1;
            embed_samples = counting_embedder;
            embed_block(20000);
        },
        testing::ExitedWithCode(exit_eof),
        "^Error: Unexpected end of file encountered - aborting.\n$");
    const std::vector<uint8_t> after = nimbrook_test::read_file(path);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i)
        ASSERT_EQ(after[i], i < 10240 ? 0x11 : 0x10) << i;
}

// The block processor's buffer cannot be taken: status 10. The child starts
// afresh (threadsafe style), so no buffer is left over from earlier tests.
TEST(EmbedBlock, BufferThatCannotBeTakenIsStatusTen)
{
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            reset_state();
            fatal_hook = nimbrook_test::exit_directly;
            media_file = file_with(std::vector<uint8_t>(100, 7));
            sample_width = 1;
            embed_samples = counting_embedder;
            alloc_fail_countdown = 1;
            embed_block(100);
        },
        testing::ExitedWithCode(exit_memory), "^Error: Not enough memory - aborting.\n$");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(Readers, ReturnTheLowBitsAndAlwaysConsumeTheSample)
{
    reset_state();
    media_file = file_with({0x3C, 0x12, 0xAB, 0x3C, 0x12, 0xFF, 0xFF, 0x81});
    EXPECT_EQ(read_bits16(4), 0xCu);
    EXPECT_EQ(read_bits8(0), 0u); // consumes 0xAB
    EXPECT_EQ(read_bits16(16), 0x123Cu);
    EXPECT_EQ(read_bits16(0), 0u);
    EXPECT_EQ(read_bits8(3), 0x1u);
    EXPECT_EQ(media_tell(), 8);
    std::fclose(media_file);
}

// A forged length can ask one sample for more bits than it has: the reader
// hands out what the sample holds, with no shift past the integer's width.
TEST(Readers, RequestsWiderThanTheSampleAreSafe)
{
    reset_state();
    media_file = file_with({0xFF, 0xFF, 0xFF});
    EXPECT_EQ(read_bits16(32), 0xFFFFu);
    EXPECT_EQ(read_bits8(40), 0xFFu);
    std::fclose(media_file);
}

TEST(Readers, EndOfFileIsStatusEleven)
{
    EXPECT_EXIT(
        {
            reset_state();
            fatal_hook = nimbrook_test::exit_directly;
            media_file = file_with({0x01});
            read_bits16(1);
        },
        testing::ExitedWithCode(exit_eof),
        "Error: Unexpected end of file encountered - aborting.\n");
}

namespace
{

// Hides payload in the 16-bit samples of media, whose bytes are in order,
// through the block processor as a format of that order installs it, with the
// coins of -m from a fixed seed; returns the media's bytes afterwards.
std::vector<uint8_t> hide16(const std::vector<uint8_t> &media, const std::vector<uint8_t> &payload,
                            byte_order order, embed_mode mode)
{
    reset_state();
    random_test_seeded = 1;
    random_test_seed = 41;
    hide_mode = 1;
    embedding = mode;
    media_file = file_with(media);
    payload_file = file_with(payload);
    stored_length = static_cast<int64_t>(payload.size());
    install_plain_carrier(2, 4, order);
    sample_count = static_cast<int64_t>(media.size() / 2);
    take_start();
    media_seek(0);
    embed_block(sample_count);
    media_write_back();
    std::vector<uint8_t> out = file_contents(media_file);
    std::fclose(media_file);
    std::fclose(payload_file);
    random_test_seeded = 0;
    reset_state();
    return out;
}

// What extraction reads from the same samples.
std::vector<uint8_t> extract16(const std::vector<uint8_t> &media, byte_order order)
{
    reset_state();
    hide_mode = 0;
    media_file = file_with(media);
    payload_file = std::tmpfile();
    install_plain_carrier(2, 4, order);
    sample_count = static_cast<int64_t>(media.size() / 2);
    push_start();
    media_seek(0);
    extract_block(sample_count);
    std::vector<uint8_t> out = file_contents(payload_file);
    std::fclose(media_file);
    std::fclose(payload_file);
    reset_state();
    return out;
}

std::vector<uint8_t> swap_bytes(std::vector<uint8_t> v)
{
    for (size_t i = 0; i + 1 < v.size(); i += 2)
        std::swap(v[i], v[i + 1]);
    return v;
}

} // namespace

// A big-endian 16-bit carrier takes its bits in the low bits of each sample,
// which sit in the second byte: the first byte of a sample changes only when
// -m carries it across, and the result is the little-endian one byte-swapped
// (sample loop against group kernels), read back by extraction either way.
TEST(ByteOrder, BigEndianSamplesCarryInTheirLowestBits)
{
    const std::vector<uint8_t> le = nimbrook_test::random_bytes(2 * 6000, 5);
    const std::vector<uint8_t> be = swap_bytes(le);
    struct row {
        const char *name;
        embed_mode mode;
        size_t payload;
    };
    const row rows[] = {
        {"one byte, replaced", embed_replace, 1},       {"a tenth, replaced", embed_replace, 300},
        {"nearly full, replaced", embed_replace, 2900}, {"a tenth, matched", embed_match, 300},
        {"nearly full, matched", embed_match, 2900},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<uint8_t> payload = nimbrook_test::random_bytes(r.payload, 9);
        const std::vector<uint8_t> after = hide16(be, payload, big_endian, r.mode);
        ASSERT_EQ(after.size(), be.size());
        size_t changed = 0;
        for (size_t i = 0; i < be.size(); i += 2) {
            const int32_t old = static_cast<int16_t>(be[i] << 8 | be[i + 1]);
            const int32_t now = static_cast<int16_t>(after[i] << 8 | after[i + 1]);
            changed += old != now;
            if (r.mode == embed_replace)
                ASSERT_EQ(old & ~15, now & ~15) << "sample " << i / 2;
            else
                ASSERT_LE(std::abs(now - old), 8) << "sample " << i / 2;
        }
        EXPECT_GT(changed, 0u);
        EXPECT_EQ(swap_bytes(after), hide16(le, payload, little_endian, r.mode));
        EXPECT_EQ(extract16(after, big_endian), payload);
    }
}

TEST(ByteOrder, MediaReadsAndWritesBothOrders)
{
    reset_state();
    hide_mode = 1;
    media_file = file_with({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC});
    EXPECT_EQ(read_be16(), 0x1234u);
    media_seek(0);
    EXPECT_EQ(read_u16(), 0x3412u);
    media_seek(0);
    EXPECT_EQ(read_be32(), 0x12345678u);
    media_seek(0);
    EXPECT_EQ(read_u32(), 0x78563412u);
    media_seek(4);
    write_be16(0xA1B2);
    media_seek(2);
    write_u16(0xC3D4);
    EXPECT_EQ(file_contents(media_file),
              (std::vector<uint8_t>{0x12, 0x34, 0xD4, 0xC3, 0xA1, 0xB2}));
    std::fclose(media_file);
    reset_state();
}
