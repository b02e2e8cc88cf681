// The palette's group kernels (dry-run counting and the real pass) against
// the plain loops: the same pixels, counts, bit buffers, spreader, payload and
// chain states for every spreader shape with at most one bit per pixel.
#include "engine/bit_groups.h"
#include "engine/spread.h"
#include "engine/stream.h"
#include "engine/whiten.h"
#include "formats/palette/palette_carrier.h"
#include "formats/palette/prepare.h"
#include "support/palette_tables.h"

#include "support/cli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <random>
#include <vector>

using namespace nimbrook;
using nimbrook_test::bytes;

namespace
{

// Values that run_with copies into the spreader's globals before a run. Brace lists follow the
// field order, so {12345, 1, 0, 6000} has base 1 and acc 6000.
struct spreader_shape {
    int64_t slots, base, step, acc;
};

// One bit per pixel at most: every pixel, none, steps of 1 and slots - 1, the
// kernels' slot limit and one beyond it, and random ones.
std::vector<spreader_shape> shapes()
{
    std::vector<spreader_shape> out = {
        {1, 1, 0, 0},
        {12345, 1, 0, 6000},
        {1, 0, 0, 0},
        {7, 0, 3, 3},
        {1000, 0, 1, 999},
        {1000, 0, 999, 0},
        {group_max_slots, 0, group_max_slots - 1, group_max_slots - 1},
        {group_max_slots + 1, 0, 7777777, 3},
    };
    // The fixed seed gives the same shapes on every run, so a failing one can be reproduced.
    std::mt19937_64 rng(17);
    for (int i = 0; i < 30; ++i) {
        // The first 15 shapes have 1 to 300 slots, the other 15 up to 100,000,000. The leading 1
        // keeps the modulo by s below from dividing by zero.
        const int64_t slots = 1 + static_cast<int64_t>(rng() % (i < 15 ? 300 : 100000000));
        const uint64_t s = static_cast<uint64_t>(slots);
        // Step and acc stay in 0..slots - 1; with base 0 this keeps a shape to at most one bit per
        // pixel.
        out.push_back({slots, 0, static_cast<int64_t>(rng() % s), static_cast<int64_t>(rng() % s)});
    }
    return out;
}

// A picture with runs of one colour (where neighbouring counts collide) and
// stretches of noise.
bytes picture(size_t n, std::mt19937 &rng)
{
    bytes out(n);
    // The inner loop advances i. A run is at least 1 long, so the loop ends, and the last run is
    // cut off at n.
    for (size_t i = 0; i < n;) {
        const size_t run = 1 + rng() % 40;
        const uint8_t colour = static_cast<uint8_t>(rng());
        const bool noisy = rng() % 3 == 0;
        for (size_t k = 0; k < run && i < n; ++k, ++i)
            out[i] = noisy ? static_cast<uint8_t>(rng()) : colour;
    }
    return out;
}

// Everything the real pass or the dry run may change.
struct outcome {
    bytes pixels;
    std::vector<int32_t> counts; // pixels, zeros, ones of every entry
    uint32_t take_buf;
    int32_t take_count;
    int64_t spread_acc, payload_remaining;
    uint8_t whiten_state;
    // The defaulted comparison takes in every member, so a field added here is compared as well.
    bool operator==(const outcome &) const = default;
};

enum class pass { dry_run, real };

// Sets the globals afresh, feeds the pixels through one pass in pieces and returns what changed.
// The pixels come by value because embed_palette works on them in place, and the caller still
// needs the originals.
outcome run_with(int32_t groups, pass which, const spreader_shape &shape, bytes pixels,
                 const bytes &payload, uint32_t held, int32_t held_count, size_t piece)
{
    nimbrook_test::fresh_tables();
    bit_groups_on = groups;
    for (int e = 0; e < 256; ++e) {
        // 73 is odd, so the 256 partners are all different, and none is the entry itself: entry 0
        // gets 5, entry 4 gets 41. A switched pixel therefore always shows.
        pair_table[e].partner = static_cast<uint8_t>(e * 73 + 5);
        pair_table[e].parity = static_cast<uint8_t>((e * 29 >> 3) & 1);
    }
    spread_slots = shape.slots;
    spread_base = shape.base;
    spread_step = shape.step;
    spread_acc = shape.acc;
    tally_prefix_left = 0;
    FILE *f = nimbrook_test::file_with(payload);
    payload_file = f;
    payload_remaining = static_cast<int64_t>(payload.size());
    byte_source = payload_source;
    // Up to 7 bits are already waiting, so a run can begin in the middle of a payload byte.
    take_buf = held;
    take_count = held_count;
    whiten_state = static_cast<uint8_t>(held * 37 + 11);
    // State carries over from piece to piece: 25001 pixels in pieces of 10240 make calls of 10240,
    // 10240 and 4521. An empty picture makes no call.
    for (size_t i = 0; i < pixels.size(); i += piece) {
        const size_t n = std::min(piece, pixels.size() - i);
        if (which == pass::real)
            embed_palette(pixels.data() + i, static_cast<int32_t>(n));
        else
            tally_pixels(pixels.data() + i, n);
    }
    // The initialisers follow the field order of outcome; counts starts empty and is filled below.
    outcome r{pixels, {}, take_buf, take_count, spread_acc, payload_remaining, whiten_state};
    for (int e = 0; e < 256; ++e) {
        r.counts.push_back(colour_stat[e].pixels);
        r.counts.push_back(colour_stat[e].zeros);
        r.counts.push_back(colour_stat[e].ones);
    }
    std::fclose(f);
    // The closed file must not stay reachable through the global.
    payload_file = nullptr;
    return r;
}

} // namespace

TEST(PaletteGroupKernels, MatchThePlainLoops)
{
    if (!bit_groups_available()) GTEST_SKIP() << "no group kernels on this processor";
    std::mt19937 rng(19);
    const size_t counts[] = {0, 1, 7, 8, 9, 63, 4000, 10240, 25001};
    const size_t pieces[] = {1, 13, 4000, 10240};
    for (const spreader_shape &shape : shapes()) {
        for (pass which : {pass::dry_run, pass::real}) {
            const size_t count = counts[rng() % std::size(counts)];
            const size_t piece = pieces[rng() % std::size(pieces)];
            const int32_t held_count = static_cast<int32_t>(rng() % 8);
            // Keeps just the low held_count bits: a count of 3 masks with 7, a count of 0 leaves
            // no bits.
            const uint32_t held = static_cast<uint32_t>(rng()) & ((1u << held_count) - 1u);
            SCOPED_TRACE(::testing::Message()
                         << "slots " << shape.slots << " base " << shape.base << " step "
                         << shape.step << " acc " << shape.acc
                         << (which == pass::real ? " real" : " dry run") << " count " << count
                         << " piece " << piece << " held " << held_count);
            const bytes pixels = picture(count, rng);
            // One bit per pixel needs at most count / 8 bytes rounded up, so this payload cannot
            // run out.
            const bytes ample = nimbrook_test::random_bytes(count / 8 + 8, rng());
            // The plain loops give the reference that both group runs below are held against.
            const outcome each = run_with(0, which, shape, pixels, ample, held, held_count, piece);
            EXPECT_TRUE(each == run_with(1, which, shape, pixels, ample, held, held_count, piece));
            if (which == pass::real) {
                for (size_t i = 0; i < count; ++i) {
                    const uint8_t p = pixels[i];
                    // pair_table still holds the partners from the last run, which are the same
                    // for every run.
                    ASSERT_TRUE(each.pixels[i] == p || each.pixels[i] == pair_table[p].partner)
                        << i;
                }
            }
            // A payload holding exactly the bytes the pass draws.
            const bytes exact(ample.begin(),
                              ample.end() - static_cast<std::ptrdiff_t>(each.payload_remaining));
            const outcome tight = run_with(1, which, shape, pixels, exact, held, held_count, piece);
            // Fields are compared singly because payload_remaining must differ: the ample run
            // leaves spare bytes, this one must end at 0.
            EXPECT_EQ(tight.pixels, each.pixels);
            EXPECT_EQ(tight.counts, each.counts);
            EXPECT_EQ(tight.payload_remaining, 0);
        }
    }
}
