// The keyed layout's arithmetic: shape, salt positions, segments, room, the
// split of the message over the blocks, and the visiting order of a segment.
// Holds no state.
#include "engine/keyed_layout.h"
#include "base/limits.h"
#include "engine/stc.h"

namespace nimbrook
{

keyed_shape keyed_shape_of(int64_t samples)
{
    // Negative counts are taken as zero. Integer division keeps the salt to an eighth of the
    // samples at most and the header to a quarter of the remaining elements, so for tiny inputs
    // both shrink to zero and usable turns false.
    keyed_shape s{};
    s.samples = samples < 0 ? 0 : samples;
    s.salt = s.samples / 8 < keyed_salt_most ? s.samples / 8 : keyed_salt_most;
    s.elements = s.samples - s.salt;
    s.header = s.elements / 4 < keyed_header_most ? s.elements / 4 : keyed_header_most;
    s.payload = s.elements - s.header;
    s.segments = (s.elements + keyed_segment_most - 1) / keyed_segment_most;
    // Keeps the divisor in keyed_segment_start nonzero when there are no elements.
    if (s.segments < 1) s.segments = 1;
    s.usable = s.salt >= 2 * keyed_salt_bits && s.header >= 2 * keyed_header_bits;
    return s;
}

// Cuts the samples into shape.salt consecutive stretches and picks one place in stretch j from
// mix64(j), so positions depend on the sizes alone, are distinct and rise with j. With 80 samples
// and 10 salt places, j = 3 picks within 24 .. 31. shape.salt must not be zero.
int64_t keyed_salt_position(const keyed_shape &shape, int64_t j)
{
    const int64_t lo =
        static_cast<int64_t>(static_cast<keyed_wide>(j) * static_cast<uint64_t>(shape.samples) /
                             static_cast<uint64_t>(shape.salt));
    const int64_t hi =
        static_cast<int64_t>(static_cast<keyed_wide>(j + 1) * static_cast<uint64_t>(shape.samples) /
                             static_cast<uint64_t>(shape.salt));
    // The salt is at most an eighth of the samples, so hi - lo is at least 8 and the remainder is
    // always defined.
    return lo +
           static_cast<int64_t>(mix64(static_cast<uint64_t>(j)) % static_cast<uint64_t>(hi - lo));
}

void keyed_salt_order(const keyed_shape &shape, int32_t *order)
{
    for (int64_t j = 0; j < shape.salt; ++j)
        order[j] = static_cast<int32_t>(j);
    for (int64_t i = shape.salt - 1; i >= 1; --i) {
        // The top bit keeps these mix64 inputs apart from the small j values used by
        // keyed_salt_position; the low part counts the draws from 0.
        const uint64_t word =
            mix64((uint64_t{1} << 63) + static_cast<uint64_t>(shape.salt - 1 - i));
        const int64_t j = keyed_pick(word, i + 1);
        const int32_t t = order[i];
        order[i] = order[j];
        order[j] = t;
    }
}

// Passing s = shape.segments gives shape.elements, so segment s ends where s + 1 starts. 10
// elements in 3 segments start at 0, 3 and 6, and the last ends at 10.
int64_t keyed_segment_start(const keyed_shape &shape, int64_t s)
{
    return static_cast<int64_t>(static_cast<keyed_wide>(s) * static_cast<uint64_t>(shape.elements) /
                                static_cast<uint64_t>(shape.segments));
}

int64_t keyed_sealed_bytes(int64_t plain)
{
    // A partly filled last chunk still costs a whole tag, while zero plain bytes need no chunk and
    // no tag.
    return plain + keyed_chunk_tag * ((plain + keyed_chunk_plain - 1) / keyed_chunk_plain);
}

int64_t keyed_room(const keyed_shape &shape)
{
    if (!shape.usable) return -1;
    // The sealed bytes grow with the plain ones, so the largest fit is found
    // from the chunks that the whole room would need, then stepped down.
    const int64_t bytes = shape.payload / 8;
    const int64_t chunks =
        (bytes + keyed_chunk_plain + keyed_chunk_tag - 1) / (keyed_chunk_plain + keyed_chunk_tag);
    // This start already fits but can be too low when the last chunk would hold little beyond its
    // tag. If chunks were 100 plain bytes and tags 10, 115 bytes would give 2 chunks and a start
    // of 95; the upward steps reach 100, which seals to 110, and stop because 101 seals to 121.
    int64_t plain = bytes - chunks * keyed_chunk_tag;
    if (plain < 0) plain = 0;
    while (plain > 0 && keyed_sealed_bytes(plain) > bytes)
        --plain;
    while (keyed_sealed_bytes(plain + 1) <= bytes)
        ++plain;
    return plain < max_payload ? plain : max_payload;
}

// Spreads bits evenly over the payload by differencing a rounded-down running total, so adjoining
// stretches share no bit and lose none, and the whole payload gets exactly bits. With 10 bits over
// 40 elements, 6 to 13 gives 3 - 1 = 2 bits, the first being bit 1. shape.payload must be
// positive.
int64_t keyed_bits_between(const keyed_shape &shape, int64_t bits, int64_t from, int64_t to,
                           int64_t *first_bit)
{
    const auto at = [&](int64_t e) {
        return static_cast<int64_t>(static_cast<keyed_wide>(static_cast<uint64_t>(bits)) *
                                    static_cast<uint64_t>(e) /
                                    static_cast<uint64_t>(shape.payload));
    };
    const int64_t a = at(from);
    if (first_bit != nullptr) *first_bit = a;
    return at(to) - a;
}

int64_t keyed_block_count(int64_t count)
{
    // Sized for the longest pass, so each pass gets the same number of blocks and none exceeds
    // keyed_block_most visits. A count of zero gives zero blocks.
    const int64_t pass = (count + keyed_passes - 1) / keyed_passes;
    return keyed_passes * ((pass + keyed_block_most - 1) / keyed_block_most);
}

// blocks must be a positive multiple of keyed_passes. If there were 4 passes, count 103 and 8
// blocks, block 3 would be the second half of pass 1, which spans 25 .. 50, giving from = 38 and
// to = 51.
void keyed_block_span(int64_t count, int64_t blocks, int64_t b, int64_t *from, int64_t *to)
{
    const int64_t per = blocks / keyed_passes;
    const int64_t p = b / per, i = b % per;
    const int64_t lo = count * p / keyed_passes;
    const int64_t c = count * (p + 1) / keyed_passes - lo;
    *from = lo + c * i / per;
    *to = lo + c * (i + 1) / per;
}

// Shuffles in place from the top down, taking one word per step, and returns the number of words
// used so that the caller can move on to the next unused one.
int64_t keyed_shuffle(int32_t *order, int64_t count, const uint64_t *words)
{
    for (int64_t i = count - 1; i >= 1; --i) {
        const int64_t j = keyed_pick(words[count - 1 - i], i + 1);
        const int32_t t = order[i];
        order[i] = order[j];
        order[j] = t;
    }
    return count > 0 ? count - 1 : 0;
}

int64_t keyed_order_rows(int64_t count)
{
    const int64_t rows = (count + keyed_tiles_most - 1) / keyed_tiles_most;
    return rows < 1 ? 1 : rows;
}

int64_t keyed_order_tiles(int64_t count)
{
    const int64_t rows = keyed_order_rows(count);
    // Rounding up leaves every tile but the last full, and since rows was rounded up too, tiles
    // stays within keyed_tiles_most.
    const int64_t tiles = (count + rows - 1) / rows;
    return tiles < 1 ? 1 : tiles;
}

int64_t keyed_order_words(int64_t count)
{
    const int64_t rows = keyed_order_rows(count);
    const int64_t tiles = keyed_order_tiles(count);
    // Must match what keyed_segment_order draws: two shuffles of one word less than their length,
    // then a turn per row and a tau per tile. With 3 rows and 4 tiles that is 2 + 3 + 3 + 4 = 12.
    return (rows - 1) + (tiles - 1) + rows + tiles;
}

void keyed_segment_order(keyed_order &order, int64_t count, const uint64_t *words)
{
    order.count = count;
    order.rows = keyed_order_rows(count);
    order.tiles = keyed_order_tiles(count);
    for (int64_t q = 0; q < order.rows; ++q)
        order.rho[q] = static_cast<int32_t>(q);
    for (int64_t g = 0; g < order.tiles; ++g)
        order.pi[g] = static_cast<int32_t>(g);
    // The order in which words are consumed is part of the result: rho, pi, turn, then tau.
    // Swapping any of these draws gives another visiting order for the same words.
    words += keyed_shuffle(order.rho, order.rows, words);
    words += keyed_shuffle(order.pi, order.tiles, words);
    // Remembers where the short tile sits in pi, so for_visit_slots can find the skipped place
    // without a search.
    for (int64_t g = 0; g < order.tiles; ++g)
        if (order.pi[g] == order.tiles - 1) order.last_at = g;
    for (int64_t q = 0; q < order.rows; ++q)
        order.turn[q] = static_cast<int32_t>(keyed_pick(words[q], order.tiles));
    words += order.rows;
    for (int64_t g = 0; g < order.tiles; ++g)
        order.tau[g] = static_cast<int32_t>(keyed_pick(words[g], order.rows));
    // Only the last tile can be short: a round whose shifted offset lies past
    // its end has one visit fewer.
    order.start[0] = 0;
    for (int64_t q = 0; q < order.rows; ++q) {
        const int64_t visits = order.tiles - (keyed_skips_last(order, order.rho[q]) ? 1 : 0);
        order.start[q + 1] = order.start[q] + visits;
    }
}

// The round holding visit `from`: the last q with start[q] <= from.
static int64_t round_of(const keyed_order &order, int64_t from)
{
    // Keeps start[lo] <= from, which holds at first because start[0] is 0, while hi is either rows
    // or a round starting after from.
    int64_t lo = 0, hi = order.rows;
    while (hi - lo > 1) {
        const int64_t mid = (lo + hi) / 2;
        if (order.start[mid] <= from)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

void keyed_visits(const keyed_order &order, int64_t from, int64_t to, int32_t *out)
{
    if (from >= to) return;
    const int64_t lo = round_of(order, from);
    // Counting begins at the round's start, not at from, because a skipped tile shifts the visits
    // after it; earlier visits are walked but not written.
    int64_t at = order.start[lo];
    const int64_t tiles = order.tiles;
    const int64_t rows = order.rows;
    const int64_t count = order.count;
    for (int64_t q = lo; q < rows && at < to; ++q) {
        const int64_t offset = order.rho[q];
        int64_t t = order.turn[q];
        for (int64_t j = 0; j < tiles; ++j) {
            const int64_t g = order.pi[t];
            const int64_t e = g * rows + keyed_shifted(static_cast<uint32_t>(offset),
                                                       static_cast<uint32_t>(order.tau[g]),
                                                       static_cast<uint32_t>(rows));
            // Advances before the skip below, so that passing over a missing element still moves
            // on to the next tile.
            if (++t == tiles) t = 0;
            if (e >= count) continue;
            if (at >= from) {
                *out++ = static_cast<int32_t>(e);
                if (at + 1 == to) return;
            }
            ++at;
        }
    }
}

// For rounds q0 .. q1 - 1, by_offset receives the pass of a round lying wholly in one pass, or
// keyed_passes + a for one that starts in pass a and runs beyond it. In that case row a of mixed
// gives the pass tile by tile.
void keyed_round_passes(const keyed_order &order, int64_t header, int64_t q0, int64_t q1,
                        uint8_t *by_offset, uint8_t *mixed)
{
    // visit v is in the pass of the boundaries at or before it
    int64_t bound[keyed_passes - 1];
    const int64_t stretch = order.count - header;
    for (int64_t p = 1; p < keyed_passes; ++p)
        bound[p - 1] = header + stretch * p / keyed_passes;
    const auto pass_at = [&bound](int64_t v) {
        int32_t p = 0;
        // Visits before header fall in pass 0. With header 10, count 110 and 4 passes the bounds
        // would be 35, 60 and 85, so visit 59 is in pass 1 and visit 60 in pass 2.
        for (int64_t b : bound)
            p += v >= b;
        return p;
    };
    const int64_t tiles = order.tiles;
    for (int64_t q = q0; q < q1; ++q) {
        const int64_t offset = order.rho[q];
        const int32_t a = pass_at(order.start[q]);
        if (a == pass_at(order.start[q + 1] - 1)) {
            by_offset[offset] = static_cast<uint8_t>(a);
            continue;
        }
        by_offset[offset] = static_cast<uint8_t>(keyed_passes + a);
        // Only one round can contain the end of pass a, so rounds never share a row, and the last
        // pass needs none.
        uint8_t *row = mixed + a * tiles;
        const int64_t skip = keyed_skips_last(order, offset) ? tiles - 1 : -1;
        int64_t v = order.start[q];
        int64_t t = order.turn[q];
        for (int64_t j = 0; j < tiles; ++j) {
            const int32_t g = order.pi[t];
            if (++t == tiles) t = 0;
            if (g == skip) continue;
            // v advances only for tiles really visited; the skipped tile's entry is left
            // unwritten.
            row[g] = static_cast<uint8_t>(pass_at(v++));
        }
    }
}

// Calls emit(slot) for the slots of visits [from, to), in visiting order.
// A round's visits are pi from the turn on, then pi from its start, less the
// last tile where the round's offset, shifted, lies past its end: so any stretch of a
// round is at most four runs of pi.
template <typename emit_fn>
static inline void for_visit_slots(const keyed_order &order, int64_t from, int64_t to, emit_fn emit)
{
    if (from >= to) return;
    const int64_t tiles = order.tiles;
    const int32_t *pi = order.pi;
    for (int64_t q = round_of(order, from); q < order.rows && from < to; ++q) {
        const int64_t at = order.start[q];
        const int64_t offset = order.rho[q];
        // Slots are laid out with one row per offset and one column per tile, unlike the element
        // numbers that keyed_visits writes.
        const int32_t base = static_cast<int32_t>(offset * tiles);
        const int64_t turn = order.turn[q];
        // the round's places (pi from the turn on, wrapping) [p0, p1): visits
        // from .. to, passing over the short last tile's place
        const int64_t skip =
            keyed_skips_last(order, offset) ? (order.last_at - turn + tiles) % tiles : tiles;
        const int64_t end = order.start[q + 1] < to ? order.start[q + 1] : to;
        int64_t p0 = from - at, p1 = end - at;
        // Turns visit numbers into places. The start moves on when it is at the skipped place, but
        // the exclusive end only when beyond it. With 5 tiles and skip = 2, visits 1 and 2 become
        // p0 = 1 and p1 = 4, hence places 1 and 3.
        p0 += p0 >= skip ? 1 : 0;
        p1 += p1 > skip ? 1 : 0;
        // runs [p0, skip) and [skip + 1, p1), each in pi at most two
        const auto run = [&](int64_t a, int64_t b) {
            for (int64_t p = a; p < b;) {
                int64_t j = turn + p;
                // Both turn and p are below tiles, so one subtraction is enough to wrap.
                j -= j >= tiles ? tiles : 0;
                const int64_t n = b - p < tiles - j ? b - p : tiles - j;
                for (int64_t k = 0; k < n; ++k)
                    emit(base + pi[j + k]);
                p += n;
            }
        };
        run(p0, p1 < skip ? p1 : skip);
        run(p0 > skip + 1 ? p0 : skip + 1, p1);
        from = end;
    }
}

void keyed_visit_slots(const keyed_order &order, int64_t from, int64_t to, int32_t *out)
{
    for_visit_slots(order, from, to, [&out](int32_t k) { *out++ = k; });
}

// slots must use the same offset-by-tile layout; out[i] receives the byte for visit from + i.
void keyed_gather_slots(const keyed_order &order, int64_t from, int64_t to, const uint8_t *slots,
                        uint8_t *out)
{
    for_visit_slots(order, from, to, [&out, slots](int32_t k) { *out++ = slots[k]; });
}

} // namespace nimbrook
