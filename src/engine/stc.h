// Syndrome-trellis coding: hides m message bits in the parities of n elements
// as the syndrome H * stego of a sparse parity-check matrix H, changing the
// elements of least total cost (a Viterbi search over 2^stc_height states).
// Holds no state: every call works in the caller's memory.
#pragma once

#include <cstdint>

namespace nimbrook
{

constexpr int32_t stc_height = 7; // rows of the submatrix: the code's constraint height
constexpr int32_t stc_states = 1 << stc_height;
constexpr int32_t stc_table_widths = 32; // widths 1..32 come from the table, wider ones from a rule

// Bytes of workspace one stc_embed call needs for a block of n elements carrying
// m bits (0 <= m <= n): one bit per trellis state per element, the elements'
// quantised costs, the target syndrome, the block's submatrix and two rows of
// state costs (20 bytes per element and about 1 KiB).
int64_t stc_workspace_bytes(int64_t n, int64_t m);

// One block. cover[i], stego[i] in {0,1} (the parities of the elements, in the
// order the caller visits them); cost[i] >= 0 the cost of flipping element i,
// INFINITY where it must keep cover[i]; message: m bits (one per byte, 0/1),
// 0 <= m <= n. Writes the stego parities of least total cost whose syndrome
// equals message and returns that total cost, or -1.0 (stego = cover) when no
// finite-cost solution exists. The costs are rounded to 16-bit integers per
// block (where that could change the answer beyond rounding, the block is
// coded with the exact costs); a tie keeps the cover's parity, the same way
// on every processor.
// Thread-safe: every piece of state lives in workspace (stc_workspace_bytes).
double stc_embed(const uint8_t *cover, const float *cost, int64_t n, const uint8_t *message,
                 int64_t m, uint8_t *stego, void *workspace);

// The syndrome of stego for a block of n elements and m bits: writes m bits
// (one per byte) to message.
void stc_extract(const uint8_t *stego, int64_t n, int64_t m, uint8_t *message);

// The 64-bit mix of the wide submatrices' columns (docs/stc.md section 1), also
// the public scatter of the keyed layout's salt region.
inline uint64_t mix64(uint64_t x)
{
    uint64_t z = x + 0x9E3779B97F4A7C15u;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

// Width of the submatrix of a block of n elements and m > 0 bits: ceil(n / m).
int64_t stc_width(int64_t n, int64_t m);

// Column k (0 <= k < width) of the submatrix of that width: bit r is row r.
uint8_t stc_column(int64_t width, int64_t k);

// stc_embed with an explicit submatrix of width columns (column 0 with bit 0
// set, width >= stc_width(n, m)) and path: use_avx2 0 the portable one, 1 the
// 256-bit one (only where stc_avx2_available), 2 the same with the 32
// registers of processors with 512-bit instructions and 3 the 512-bit one
// (both only where stc_avx512_available); all give the same stego. For the
// tests, the benchmarks and the submatrix search.
double stc_embed_using(const uint8_t *columns, int64_t width, int32_t use_avx2,
                       const uint8_t *cover, const float *cost, int64_t n, const uint8_t *message,
                       int64_t m, uint8_t *stego, void *workspace);
void stc_extract_using(const uint8_t *columns, int64_t width, const uint8_t *stego, int64_t n,
                       int64_t m, uint8_t *message);

// The same block coded with the exact costs (32-bit floats, ties to parity 0)
// instead of costs quantised to 16 bits: slower, the reference the quantised
// coder is measured against, and what it falls back on for a block whose
// quantised sums could overflow. Same arguments and workspace.
double stc_embed_exact_using(const uint8_t *columns, int64_t width, int32_t use_avx2,
                             const uint8_t *cover, const float *cost, int64_t n,
                             const uint8_t *message, int64_t m, uint8_t *stego, void *workspace);

// 1 when this processor has 256-bit integer lanes for the Viterbi step
// (path 1), and when it also has 512-bit ones with their 32 registers
// (paths 2 and 3).
int32_t stc_avx2_available();
int32_t stc_avx512_available();

} // namespace nimbrook
