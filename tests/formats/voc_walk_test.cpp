// The VOC walker in process: where the stream stands when each block is handed
// out, what each block counts, and what open_voc installs.
#include "base/harness.h"
#include "base/media_io.h"
#include "base/state.h"
#include "engine/carrier.h"
#include "formats/voc.h"
#include "support/cli.h"
#include "support/voc_builder.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <vector>

using namespace nimbrook;
using namespace nimbrook_test;

namespace
{

// Walks a VOC file through the globals and function pointers that open_voc sets, and records each
// block handed out as a stream offset and a sample count. The builder's own spans are turned into
// the same type, so one vector comparison checks offsets, counts, order and the number of blocks
// together.
struct walked {
    int64_t offset;
    int64_t count;
    bool operator==(const walked &) const = default;
};

// Recognises file, then walks it as the driver does, up to the first 0.
std::vector<walked> walk(const bytes &file, int32_t hide)
{
    reset_state();
    verbosity = 0;
    // Set after the reset and before open_voc, whose choice between embedding function and sample
    // reader is checked against it below.
    hide_mode = hide;
    const std::string path = temp_dir() + "/walk.voc";
    write_file(path, file);
    media_file = std::fopen(path.c_str(), hide ? "r+b" : "rb");
    media_size = static_cast<int64_t>(file.size());
    media_io_reset();
    std::vector<walked> out;
    // Consumes the first signature byte, so open_voc starts with the stream at offset 1.
    EXPECT_EQ(read_u8(), uint32_t{'C'});
    next_block_fn slot = nullptr;
    EXPECT_EQ(open_voc(&slot), 1);
    EXPECT_EQ(slot, &voc_next_block);
    EXPECT_EQ(voc_block_pos, int64_t{get_u16(file, 20)});
    EXPECT_EQ(density, 1);
    EXPECT_EQ(sample_width, 1);
    if (hide) {
        EXPECT_EQ(embed_samples, &embed_lsb8_prefix);
        EXPECT_EQ(read_sample, nullptr);
    } else {
        EXPECT_EQ(read_sample, &read_bits8);
        EXPECT_EQ(embed_samples, nullptr);
    }
    int64_t sum = 0;
    for (int64_t n = slot(); n != 0; n = slot()) {
        // The offset is taken before the next slot call moves the stream. No sample is read here,
        // so the walker must reach the following block by itself.
        out.push_back({media_tell(), n});
        sum += n;
    }
    EXPECT_EQ(sum, sample_count);
    std::fclose(media_file);
    media_file = nullptr;
    return out;
}

std::vector<walked> spans_of(const voc_builder &b, size_t how_many)
{
    std::vector<walked> out;
    // how_many must not exceed the recorded spans, as the index is unchecked.
    for (size_t i = 0; i < how_many; ++i)
        out.push_back({static_cast<int64_t>(b.sound_spans[i].offset),
                       static_cast<int64_t>(b.sound_spans[i].size)});
    return out;
}

} // namespace

TEST(VocWalk, HandsOutEverySoundBlockAtItsFirstSample)
{
    voc_builder b(32);
    b.sound(random_bytes(300, 1), 156);
    b.block(5, 3, {'x', 'y', 0});
    b.new_format(11025, 8, 1, random_bytes(40, 2));
    b.extended(0x1234, 0, 1).sound(random_bytes(25, 3), 0xEE, 0xEE);
    b.continuation(random_bytes(1, 4));
    b.extended(0).continuation(random_bytes(9, 5)); // type 8 before type 2
    b.sound(random_bytes(17000, 6));                // more than one chunk
    b.terminator();
    for (const int32_t hide : {0, 1}) {
        SCOPED_TRACE(hide);
        EXPECT_EQ(walk(b.file, hide), spans_of(b, 5));
    }
}

TEST(VocWalk, BlocksWithoutSamplesEndTheWalk)
{
    struct ending {
        const char *name;
        bytes end_block; // the block that ends the walk
    };
    // A type byte, then a three-byte little-endian size: {1, 2, 0, 0, 0x9C, 0} declares 2 bytes,
    // both used by the rate and codec fields, leaving 0 samples.
    const ending endings[] = {
        {"type 1 of size 2", {1, 2, 0, 0, 0x9C, 0}},
        {"type 1 of size 1", {1, 1, 0, 0, 0x9C}},
        {"type 1 of size 0", {1, 0, 0, 0}},
        {"type 2 of size 0", {2, 0, 0, 0}},
        {"the terminator", {0}},
    };
    for (const ending &e : endings) {
        SCOPED_TRACE(e.name);
        voc_builder b;
        // The 60-byte continuation behind the ending block would appear as a second entry if the
        // walk went on.
        b.sound(random_bytes(50, 1))
            .raw(e.end_block)
            .continuation(random_bytes(60, 2))
            .terminator();
        EXPECT_EQ(walk(b.file, 1), spans_of(b, 1));
    }
}
