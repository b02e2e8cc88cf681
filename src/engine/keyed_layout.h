// The keyed layout of -p as arithmetic: where the salt sits, how the carrying
// samples fall into segments and blocks, the order in which a segment's
// elements are visited, and how many message bits each block takes. Nothing
// here knows a key: the random words that shape an order come from the caller.
// docs/format.md describes the same rules for an outside reader.
#pragma once

#include <cstdint>

namespace nimbrook
{

constexpr int64_t keyed_salt_bits = 128;        // the salt, carried as the salt region's syndrome
constexpr int64_t keyed_salt_most = 4096;       // samples of the salt region at most
constexpr int64_t keyed_header_bits = 256;      // the sealed header: 16 bytes and their tag
constexpr int64_t keyed_header_most = 4096;     // elements of the header block at most
constexpr int64_t keyed_segment_most = 1 << 20; // elements of a segment at most
constexpr int64_t keyed_passes = 4;             // passes a segment's payload stretch is cut into
constexpr int64_t keyed_block_most = 1 << 15;   // elements of a payload block at most
constexpr int64_t keyed_tiles_most = 1024;      // tiles of a segment at most
constexpr int64_t keyed_chunk_plain = 65536;    // payload bytes per sealed chunk, the last fewer
constexpr int64_t keyed_chunk_tag = 16;         // bytes each sealed chunk adds

// The shape of a carrier of n samples under -p. Every field follows from n.
struct keyed_shape {
    int64_t samples;  // n, the carrier's samples
    int64_t salt;     // samples of the salt region: min(4096, n / 8)
    int64_t elements; // samples outside it: n - salt
    int64_t header;   // elements of the header block: min(4096, elements / 4)
    int64_t payload;  // elements that carry the payload: elements - header
    int64_t segments; // ceil(elements / 2^20), at least 1
    int32_t usable;   // 1 when salt >= 256 and header >= 512: smaller carriers hold nothing
};

keyed_shape keyed_shape_of(int64_t samples);

// Sample index of the j-th sample of the salt region (0 <= j < shape.salt):
// one sample in each of the salt intervals [j n / salt, (j+1) n / salt), at a
// public offset inside it. Increasing in j.
int64_t keyed_salt_position(const keyed_shape &shape, int64_t j);

// The order in which the salt samples are coded: the public shuffle of
// 0 .. shape.salt-1 with the words mix64(2^63 + i), so that a run of samples
// that cannot change (a flat stretch at the start of the file) does not fill
// consecutive stretches of the code. order must hold shape.salt entries.
void keyed_salt_order(const keyed_shape &shape, int32_t *order);

// First element of segment s (0 <= s <= segments): floor(s * elements / segments).
int64_t keyed_segment_start(const keyed_shape &shape, int64_t s);

// The largest payload (plain bytes) whose sealed form fits, never above
// max_payload; -1 when the carrier is too small to hold even an empty one.
int64_t keyed_room(const keyed_shape &shape);

// Sealed bytes of a payload of plain bytes: every chunk adds its tag.
int64_t keyed_sealed_bytes(int64_t plain);

// Message bits of the payload elements [from, to) of the payload order when
// the sealed payload has bits bits: floor(bits * to / payload) - floor(bits * from / payload).
// first_bit (when not null) gets floor(bits * from / payload).
int64_t keyed_bits_between(const keyed_shape &shape, int64_t bits, int64_t from, int64_t to,
                           int64_t *first_bit);

// Blocks of a stretch of count payload elements of one segment: the stretch
// is cut into keyed_passes passes, pass p taking its visits
// floor(p count / passes) .. floor((p+1) count / passes) - 1, and every pass
// into the same number of blocks, ceil(ceil(count / passes) / 2^15).
// Returns passes times that; the blocks of pass p are p * per .. p * per + per - 1.
int64_t keyed_block_count(int64_t count);

// Visits [from, to) within the stretch of count elements of block b of its
// blocks (keyed_block_count(count)): block i of pass p takes the pass's
// visits floor(i c_p / per) .. floor((i+1) c_p / per) - 1, c_p its visits.
void keyed_block_span(int64_t count, int64_t blocks, int64_t b, int64_t *from, int64_t *to);

// Products of two 64-bit values, whole.
__extension__ typedef unsigned __int128 keyed_wide;

// A random index in 0 .. bound-1 from a random 64-bit word: the high half of
// word * bound.
inline int64_t keyed_pick(uint64_t word, int64_t bound)
{
    return static_cast<int64_t>((static_cast<keyed_wide>(word) * static_cast<uint64_t>(bound)) >>
                                64);
}

// Shuffles order[0..count-1] (holding 0..count-1 on entry) with count - 1
// words: for i = count-1 down to 1, order[i] and order[pick(words[count-1-i], i+1)]
// swap. Returns the words used.
int64_t keyed_shuffle(int32_t *order, int64_t count, const uint64_t *words);

// The order in which a segment of count elements is visited: the elements are
// cut into tiles of `rows` consecutive elements (the last one may be short),
// and every tile g is turned by its own shift tau[g]. Round q takes from every
// tile the element at offset (rho[q] + tau[g]) mod rows, the tiles in the
// order pi rotated by turn[q]: the shifts keep a round from taking the same
// offset of every tile (in a picture whose tiles fit its rows, one column).
// Built from words by keyed_segment_order; the tables live in the caller's
// memory.
struct keyed_order {
    int64_t count;   // elements of the segment
    int64_t rows;    // elements per tile: ceil(count / 1024)
    int64_t tiles;   // ceil(count / rows)
    int32_t *rho;    // rows entries: offsets within a tile before the shift, in visiting order
    int32_t *pi;     // tiles entries: the tiles, in visiting order before the turn
    int32_t *turn;   // rows entries: the rotation of pi in each round
    int32_t *tau;    // tiles entries: the shift of each tile's offsets
    int64_t *start;  // rows + 1 entries: visits before round q
    int64_t last_at; // the place of the last tile in pi
};

// Random words a segment of count elements needs: (rows - 1) + (tiles - 1) + rows + tiles.
int64_t keyed_order_words(int64_t count);
// Table sizes of that segment, for the caller's memory.
int64_t keyed_order_rows(int64_t count);
int64_t keyed_order_tiles(int64_t count);

// Fills order (its tables already pointing at room for rows, tiles, rows,
// tiles and rows + 1 entries) from words: rho from the first rows - 1, pi from
// the next tiles - 1, turn[q] = pick(word, tiles) from the next rows, and
// tau[g] = pick(word, rows) from the last tiles.
void keyed_segment_order(keyed_order &order, int64_t count, const uint64_t *words);

// A tile's offset o from its unshifted offset u and the tile's shift (both
// below rows), and back: (u + shift) mod rows and (o - shift) mod rows.
inline uint32_t keyed_shifted(uint32_t u, uint32_t shift, uint32_t rows)
{
    const uint32_t o = u + shift;
    return o >= rows ? o - rows : o;
}

inline uint32_t keyed_unshifted(uint32_t o, uint32_t shift, uint32_t rows)
{
    return keyed_shifted(o, rows - shift, rows);
}

// Whether the rounds of unshifted offset u pass over the short last tile: its
// shifted offset lies past the tile's end.
inline bool keyed_skips_last(const keyed_order &order, int64_t u)
{
    const uint32_t o =
        keyed_shifted(static_cast<uint32_t>(u), static_cast<uint32_t>(order.tau[order.tiles - 1]),
                      static_cast<uint32_t>(order.rows));
    return (order.tiles - 1) * order.rows + o >= order.count;
}

// Writes the elements of visits [from, to) of the segment to out, in visiting order.
void keyed_visits(const keyed_order &order, int64_t from, int64_t to, int32_t *out);

// A segment's elements in round order: element e = g * rows + o (tile g,
// offset o) sits in slot u * tiles + g, u = (o - tau[g]) mod rows its
// unshifted offset, so that the visits of one round fall within tiles
// consecutive slots. Slots of a segment of count elements: rows * tiles (the
// short last tile leaves a few unused). Slots stay below 2^31 (a segment has
// at most 2^20 elements), so the divisions are done in 32 bits, several times
// as fast.
inline int64_t keyed_slot_of(const keyed_order &order, int64_t e)
{
    const uint32_t e32 = static_cast<uint32_t>(e), rows32 = static_cast<uint32_t>(order.rows);
    const uint32_t g = e32 / rows32;
    const uint32_t u = keyed_unshifted(e32 % rows32, static_cast<uint32_t>(order.tau[g]), rows32);
    return int64_t{u} * order.tiles + g;
}

// The element in slot k.
inline int64_t keyed_element_of(const keyed_order &order, int64_t k)
{
    const uint32_t k32 = static_cast<uint32_t>(k), tiles32 = static_cast<uint32_t>(order.tiles);
    const uint32_t g = k32 % tiles32;
    const uint32_t o = keyed_shifted(k32 / tiles32, static_cast<uint32_t>(order.tau[g]),
                                     static_cast<uint32_t>(order.rows));
    return int64_t{g} * order.rows + o;
}

// Division by a divisor fixed for a while (a segment's rows or tiles) as
// multiplications: exact for every 32-bit dividend and divisor.
struct keyed_divisor {
    uint64_t m; // 2^64 / d rounded up; 0 for d = 1
    uint32_t d;
};

inline keyed_divisor keyed_divisor_of(int64_t d)
{
    const uint32_t d32 = static_cast<uint32_t>(d);
    return keyed_divisor{UINT64_MAX / d32 + 1, d32};
}

inline uint32_t keyed_quotient(const keyed_divisor &v, uint32_t n)
{
    if (v.m == 0) return n;
    return static_cast<uint32_t>((static_cast<keyed_wide>(v.m) * n) >> 64);
}

inline uint32_t keyed_remainder(const keyed_divisor &v, uint32_t n)
{
    const uint64_t low = v.m * n;
    return static_cast<uint32_t>((static_cast<keyed_wide>(low) * v.d) >> 64);
}

// The pass of every element of a segment whose first `header` visits form the
// header block (pass 0) and whose other visits are a payload stretch cut into
// keyed_passes passes as keyed_block_span cuts it. A round lies in one pass but
// for the few a pass boundary falls into, so the table is per round: it gives
// by_offset[rho[q]] (the round's unshifted offset) of each of rounds [q0, q1)
// its pass, or keyed_passes + a when the round starts in pass a and ends in a
// later one; then mixed[a * tiles + g] holds the pass of the round's element
// in tile g. by_offset has rows entries, mixed (keyed_passes - 1) * tiles.
void keyed_round_passes(const keyed_order &order, int64_t header, int64_t q0, int64_t q1,
                        uint8_t *by_offset, uint8_t *mixed);

// The pass of the element at unshifted offset u (its slot's, keyed_slot_of)
// of tile g, from keyed_round_passes' tables.
inline int32_t keyed_pass_in(const uint8_t *by_offset, const uint8_t *mixed, int64_t tiles,
                             int64_t u, int64_t g)
{
    const int32_t p = by_offset[u];
    return p < keyed_passes ? p : mixed[(p - keyed_passes) * tiles + g];
}

// As keyed_visits, but writes the slots of the elements visited.
void keyed_visit_slots(const keyed_order &order, int64_t from, int64_t to, int32_t *out);

// Writes slots[k] for the slot k of each of visits [from, to) to out, in visiting order.
void keyed_gather_slots(const keyed_order &order, int64_t from, int64_t to, const uint8_t *slots,
                        uint8_t *out);

} // namespace nimbrook
