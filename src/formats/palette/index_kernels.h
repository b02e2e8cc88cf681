// Group kernels of carriers whose samples are palette indices with at most one
// bit each: the dry run's counting and the real pass's switching, eight pixels
// at a time, and the shapes of the tables they fill and read.
#pragma once

#include <cstdint>

namespace nimbrook
{

// Rows of an index table: one per pixel byte.
constexpr int32_t index_rows_per_table = 256;
// Dry-run counts: count[row * 256 + index], row 0 for a pixel that carries no
// bit, 1 + its bit for one that carries.
using index_counts = uint16_t[3 * index_rows_per_table];
// Switch table: table[row][index], the index the pixel takes, rows as above.
using index_switches = uint8_t[index_rows_per_table];

// 1 when the index kernels can serve the spreader: at most one bit a pixel
// (spread_base 0, or 1 with spread_step 0), at most group_max_slots slots,
// and the kernels run on this processor.
int32_t index_groups_fit();

// Both kernels: the spreader decides which pixels carry, and the bits come
// from stream at bit position pos (8 readable bytes past the last bit used).
// Both step spread_acc as count calls of spread_next would and return the
// position after the last bit used. Only where index_groups_fit().

// Dry run: for each of count pixels s adds 1 to counts[t][row * 256 + s],
// where t is the pixel's place in its group of eight (the count % 8 pixels at
// the end go to table 0).
int64_t tally_index_groups(const uint8_t *samples, int32_t count, const uint8_t *stream,
                           int64_t pos, index_counts *counts);

// Real pass: replaces each of count pixels s by table[row][s].
int64_t switch_index_groups(uint8_t *samples, int32_t count, const uint8_t *stream, int64_t pos,
                            const index_switches *table);

} // namespace nimbrook
