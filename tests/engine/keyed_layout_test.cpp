// The keyed layout's arithmetic: the shape of a carrier, the salt positions,
// the room, the split of the message and the visiting order of a segment.
#include "engine/keyed_layout.h"
#include "support/capacity.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

using namespace nimbrook;

namespace
{

// A segment's visiting order from random words, with the tables it points
// into.
struct random_order {
    std::vector<int32_t> rho, pi, turn, tau;
    std::vector<int64_t> start;
    keyed_order o{};

    random_order(int64_t count, std::mt19937_64 &g)
        : rho(keyed_order_rows(count)), pi(keyed_order_tiles(count)), turn(keyed_order_rows(count)),
          tau(keyed_order_tiles(count)), start(keyed_order_rows(count) + 1)
    {
        std::vector<uint64_t> words(static_cast<size_t>(keyed_order_words(count)));
        for (uint64_t &w : words)
            w = g();
        o.rho = rho.data();
        o.pi = pi.data();
        o.turn = turn.data();
        o.tau = tau.data();
        o.start = start.data();
        keyed_segment_order(o, count, words.data());
    }
    random_order(const random_order &) = delete;
    random_order &operator=(const random_order &) = delete;
};

TEST(KeyedLayout, ShapeOfCarriers)
{
    struct shape_case {
        int64_t samples, salt, header, payload, segments;
        int32_t usable;
    };
    const shape_case cases[] = {
        {0, 0, 0, 0, 1, 0},
        {2339, 292, 511, 1536, 1, 0}, // one element short of a header of 512
        {2340, 292, 512, 1536, 1, 1},
        {9216, 1152, 2016, 6048, 1, 1},
        {(1 << 20) + 4096, 4096, 4096, (1 << 20) - 4096, 1, 1},
        {(1 << 20) + 4097, 4096, 4096, (1 << 20) - 4095, 2, 1},
        {100000000, 4096, 4096, 100000000 - 8192, 96, 1},
    };
    for (const shape_case &c : cases) {
        SCOPED_TRACE(c.samples);
        const keyed_shape s = keyed_shape_of(c.samples);
        EXPECT_EQ(s.salt, c.salt);
        EXPECT_EQ(s.header, c.header);
        EXPECT_EQ(s.payload, c.payload);
        EXPECT_EQ(s.segments, c.segments);
        EXPECT_EQ(s.usable, c.usable);
        EXPECT_EQ(s.salt + s.header + s.payload, c.samples);
    }
}

// One salt sample in each of the salt intervals, so the positions increase;
// the segments cut the elements evenly.
TEST(KeyedLayout, SaltPositionsAndSegments)
{
    for (int64_t n : {2340, 9216, 123457, 5000000}) {
        SCOPED_TRACE(n);
        const keyed_shape s = keyed_shape_of(n);
        int64_t last = -1;
        for (int64_t j = 0; j < s.salt; ++j) {
            const int64_t r = keyed_salt_position(s, j);
            EXPECT_GE(r, j * n / s.salt);
            EXPECT_LT(r, (j + 1) * n / s.salt);
            EXPECT_GT(r, last);
            last = r;
        }
        // the coding order of the salt samples is a permutation of them
        std::vector<int32_t> order(static_cast<size_t>(s.salt));
        keyed_salt_order(s, order.data());
        std::vector<char> seen(order.size(), 0);
        for (int32_t j : order) {
            ASSERT_GE(j, 0);
            ASSERT_LT(j, s.salt);
            EXPECT_EQ(seen[static_cast<size_t>(j)]++, 0);
        }
        EXPECT_EQ(keyed_segment_start(s, 0), 0);
        EXPECT_EQ(keyed_segment_start(s, s.segments), s.elements);
        for (int64_t t = 0; t < s.segments; ++t)
            EXPECT_LE(keyed_segment_start(s, t + 1) - keyed_segment_start(s, t),
                      keyed_segment_most);
    }
}

// The room is the largest payload whose sealed bits fit the payload elements,
// at every chunk boundary, and agrees with the test kit's own model.
TEST(KeyedLayout, RoomIsTheLargestFit)
{
    for (int64_t n : {2339, 2340, 9216, 534000, 534016, 534300, 1061000, 40000000}) {
        SCOPED_TRACE(n);
        const keyed_shape s = keyed_shape_of(n);
        const int64_t room = keyed_room(s);
        EXPECT_EQ(room, nimbrook_test::keyed_capacity(n));
        if (!s.usable) {
            EXPECT_EQ(room, -1);
            continue;
        }
        EXPECT_LE(8 * keyed_sealed_bytes(room), s.payload);
        EXPECT_GT(8 * keyed_sealed_bytes(room + 1), s.payload);
    }
    EXPECT_EQ(keyed_sealed_bytes(0), 0);
    EXPECT_EQ(keyed_sealed_bytes(1), 17);
    EXPECT_EQ(keyed_sealed_bytes(65536), 65552);
    EXPECT_EQ(keyed_sealed_bytes(65537), 65569);
}

// However the payload elements are cut, the blocks' bits add up to the
// message, each block takes at most one bit an element, and they follow on.
TEST(KeyedLayout, MessageSplitCoversEveryBit)
{
    const keyed_shape s = keyed_shape_of(3000000);
    std::mt19937_64 g(5);
    for (int64_t bits : {int64_t{0}, int64_t{1}, s.payload / 10, s.payload}) {
        SCOPED_TRACE(bits);
        int64_t at = 0, sum = 0;
        while (at < s.payload) {
            const int64_t to = std::min(s.payload, at + 1 + static_cast<int64_t>(g() % 200000));
            int64_t first = 0;
            const int64_t m = keyed_bits_between(s, bits, at, to, &first);
            EXPECT_EQ(first, sum);
            EXPECT_LE(m, to - at);
            sum += m;
            at = to;
        }
        EXPECT_EQ(sum, bits);
    }
}

// A segment's stretch goes in 4 passes, each a quarter of its visits; every
// pass has the same number of blocks, of at most 2^15 visits, and the blocks
// follow on without a gap or an overlap.
TEST(KeyedLayout, BlocksFollowThePasses)
{
    const struct {
        int64_t count, blocks;
    } cases[] = {
        {1536, 4},           // the smallest stretch a usable carrier has
        {57344, 4},          // a 256 x 256 grey picture
        {131072, 4},         // passes of exactly 2^15
        {131073, 8},         // one more: the first pass needs two blocks
        {188416, 8},         // a 256 x 256 colour picture
        {1 << 20, 32},       // a whole segment
        {(1 << 20) - 1, 32}, // a pass one short of 2^18 still takes 8
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        const int64_t blocks = keyed_block_count(c.count);
        EXPECT_EQ(blocks, c.blocks);
        const int64_t per = blocks / keyed_passes;
        int64_t at = 0;
        for (int64_t b = 0; b < blocks; ++b) {
            int64_t from = -1, to = -1;
            keyed_block_span(c.count, blocks, b, &from, &to);
            EXPECT_EQ(from, at);
            EXPECT_LE(to - from, keyed_block_most);
            EXPECT_GT(to, from);
            if (b % per == 0) {
                EXPECT_EQ(from, c.count * (b / per) / keyed_passes);
            }
            at = to;
        }
        EXPECT_EQ(at, c.count);
    }
}

// Visits every element exactly once, whatever the segment's size; any stretch
// of visits is the same as that part of the whole order; consecutive visits of
// a round lie in different tiles.
TEST(KeyedLayout, SegmentOrderIsAPermutation)
{
    std::mt19937_64 g(7);
    for (int64_t count : {1, 2, 3, 1023, 1024, 1025, 2047, 4097, 100003, 1 << 20}) {
        SCOPED_TRACE(count);
        const int64_t rows = keyed_order_rows(count);
        const int64_t tiles = keyed_order_tiles(count);
        random_order r(count, g);
        const keyed_order &o = r.o;
        EXPECT_EQ(o.start[rows], count);
        std::vector<int32_t> all(static_cast<size_t>(count));
        keyed_visits(o, 0, count, all.data());
        std::vector<char> seen(static_cast<size_t>(count), 0);
        for (int32_t e : all) {
            ASSERT_GE(e, 0);
            ASSERT_LT(e, count);
            EXPECT_EQ(seen[e]++, 0);
        }
        for (int k = 0; k < 20; ++k) {
            const int64_t from = static_cast<int64_t>(g() % static_cast<uint64_t>(count));
            const int64_t to =
                from + static_cast<int64_t>(g() % static_cast<uint64_t>(count - from + 1));
            std::vector<int32_t> part(static_cast<size_t>(to - from) + 1);
            keyed_visits(o, from, to, part.data());
            for (int64_t i = from; i < to; ++i)
                ASSERT_EQ(part[i - from], all[i]) << "visit " << i;
        }
        // The same visits as slots of the round order, whole and in stretches
        // that start and end inside rounds (and around the short last tile).
        std::vector<int32_t> slots(static_cast<size_t>(count) + 1);
        keyed_visit_slots(o, 0, count, slots.data());
        for (int64_t i = 0; i < count; ++i) {
            ASSERT_LT(slots[i], rows * tiles);
            ASSERT_EQ(keyed_element_of(o, slots[i]), all[i]) << "visit " << i;
            ASSERT_EQ(keyed_slot_of(o, all[i]), slots[i]) << "visit " << i;
        }
        std::vector<uint8_t> by_slot(static_cast<size_t>(rows * tiles));
        for (size_t q = 0; q < by_slot.size(); ++q)
            by_slot[q] = static_cast<uint8_t>(q * 131 + q / 256);
        for (int k = 0; k < 40; ++k) {
            int64_t from = static_cast<int64_t>(g() % static_cast<uint64_t>(count));
            if (k % 4 == 0) from = o.start[g() % static_cast<uint64_t>(rows)]; // a round's start
            const int64_t to =
                from + static_cast<int64_t>(g() % static_cast<uint64_t>(count - from + 1));
            std::vector<int32_t> part(static_cast<size_t>(to - from) + 1, -1);
            keyed_visit_slots(o, from, to, part.data());
            for (int64_t i = from; i < to; ++i)
                ASSERT_EQ(part[i - from], slots[i])
                    << "visit " << i << " of " << from << ".." << to;
            EXPECT_EQ(part[to - from], -1) << "wrote past visit " << to;
            // and the values in those slots, gathered
            std::vector<uint8_t> got(static_cast<size_t>(to - from) + 1, 0xEE);
            keyed_gather_slots(o, from, to, by_slot.data(), got.data());
            for (int64_t i = from; i < to; ++i)
                ASSERT_EQ(got[i - from], by_slot[slots[i]]) << "visit " << i;
            EXPECT_EQ(got[to - from], 0xEE) << "wrote past visit " << to;
        }
        if (tiles > 1)
            for (int64_t q = 0, i = 1; i < count; ++i) {
                while (o.start[q + 1] <= i - 1)
                    ++q;
                if (i == o.start[q + 1]) continue; // a new round may begin in any tile
                if (all[i] / rows == all[i - 1] / rows) {
                    ADD_FAILURE() << "visits " << i - 1 << " and " << i << " share a tile";
                    break;
                }
            }
    }
}

// The round table of the passes gives every element the pass of the block
// that visits it (the header's elements pass 0), including rounds that one or
// several pass boundaries cut, and when the rounds are tabled in pieces.
TEST(KeyedLayout, RoundPassesFollowTheBlocks)
{
    std::mt19937_64 g(11);
    const struct {
        int64_t count, header, mixed; // mixed: rounds cut by a boundary (-1: not checked)
    } cases[] = {
        {2048, 512, 2},            // two rounds of 1024 visits: the second holds two boundaries
        {3073, 0, -1},             // a last tile of one: three rounds in four pass over it
        {4097, 0, -1},             //
        {100003, 4096, -1},        //
        {(1 << 20) - 7, 4096, -1}, // the first segment of a large carrier
        {1 << 20, 0, 0},           // every pass whole rounds
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.count);
        const int64_t rows = keyed_order_rows(c.count), tiles = keyed_order_tiles(c.count);
        random_order r(c.count, g);
        const keyed_order &o = r.o;
        std::vector<int32_t> visits(static_cast<size_t>(c.count));
        keyed_visits(o, 0, c.count, visits.data());
        std::vector<int32_t> want(static_cast<size_t>(c.count), 0);
        const int64_t stretch = c.count - c.header, blocks = keyed_block_count(stretch);
        for (int64_t b = 0; b < blocks; ++b) {
            int64_t from = 0, to = 0;
            keyed_block_span(stretch, blocks, b, &from, &to);
            for (int64_t v = from; v < to; ++v)
                want[visits[c.header + v]] = static_cast<int32_t>(b / (blocks / keyed_passes));
        }
        // unwritten entries would read as no pass at all
        std::vector<uint8_t> by_offset(rows, 0xEE), mixed((keyed_passes - 1) * tiles, 0xEE);
        const int64_t cut[] = {0, rows / 3, rows / 3 + 1, rows};
        for (int i = 0; i < 3; ++i)
            keyed_round_passes(o, c.header, cut[i], cut[i + 1], by_offset.data(), mixed.data());
        int64_t mixed_rounds = 0;
        for (uint8_t p : by_offset)
            mixed_rounds += p >= keyed_passes;
        EXPECT_LE(mixed_rounds, keyed_passes - 1);
        if (c.mixed >= 0) {
            EXPECT_EQ(mixed_rounds, c.mixed);
        }
        for (int64_t e = 0; e < c.count; ++e)
            ASSERT_EQ(keyed_pass_in(by_offset.data(), mixed.data(), tiles,
                                    keyed_slot_of(o, e) / tiles, e / rows),
                      want[e])
                << "element " << e;
    }
}

// A picture whose rows hold a whole number of tiles puts the same offset of
// every tile in one column. The tiles' shifts keep a pass from being a set of
// columns: elements a few tiles apart (vertical neighbours in such a picture)
// share a pass about as often as any two elements, a quarter of the time.
TEST(KeyedLayout, PassesAreNotColumns)
{
    std::mt19937_64 g(5);
    const int64_t count = 61440; // a 256 x 256 grey picture's elements: tiles of 60
    const int64_t rows = keyed_order_rows(count), tiles = keyed_order_tiles(count);
    ASSERT_EQ(rows, 60);
    random_order r(count, g);
    std::vector<uint8_t> by_offset(rows), mixed((keyed_passes - 1) * tiles);
    keyed_round_passes(r.o, 0, 0, rows, by_offset.data(), mixed.data());
    const auto pass_of = [&](int64_t e) {
        return keyed_pass_in(by_offset.data(), mixed.data(), tiles, keyed_slot_of(r.o, e) / tiles,
                             e / rows);
    };
    int64_t same = 0, pairs = 0;
    for (int64_t e = 0; e + 4 * rows < count; ++e, ++pairs)
        same += pass_of(e) == pass_of(e + 4 * rows);
    EXPECT_NEAR(static_cast<double>(same) / static_cast<double>(pairs), 0.25, 0.05);
}

// Division by multiplication agrees with the processor's for every divisor a
// segment's tables use and the edges of 32 bits.
TEST(KeyedLayout, DivisorIsExact)
{
    std::mt19937_64 g(3);
    for (uint64_t d :
         {1u, 2u, 3u, 7u, 1000u, 1023u, 1024u, 1025u, 65537u, 2147483647u, 4294967295u}) {
        const keyed_divisor v = keyed_divisor_of(static_cast<int64_t>(d));
        std::vector<uint64_t> ns = {0, 1, d - 1, d, d + 1, 2 * d - 1, 2147483647u, 4294967295u};
        for (int k = 0; k < 1000; ++k)
            ns.push_back(g() >> 32);
        for (uint64_t n : ns) {
            const uint32_t n32 = static_cast<uint32_t>(n);
            ASSERT_EQ(keyed_quotient(v, n32), n32 / d) << n32 << " / " << d;
            ASSERT_EQ(keyed_remainder(v, n32), n32 % d) << n32 << " % " << d;
        }
    }
}

// The shuffle draws word count-1-i for position i, as docs/format.md says.
TEST(KeyedLayout, ShuffleFollowsTheDocument)
{
    int32_t order[4] = {0, 1, 2, 3};
    // pick(w, b) = high half of w * b: these pick 0 (of 4), 2 (of 3), 1 (of 2).
    const uint64_t words[3] = {0, uint64_t{0xC0} << 56, uint64_t{1} << 63};
    EXPECT_EQ(keyed_shuffle(order, 4, words), 3);
    // i = 3 swaps with 0: 3 1 2 0; i = 2 with 2: same; i = 1 with 1: same.
    EXPECT_EQ(order[0], 3);
    EXPECT_EQ(order[1], 1);
    EXPECT_EQ(order[2], 2);
    EXPECT_EQ(order[3], 0);
}

} // namespace
