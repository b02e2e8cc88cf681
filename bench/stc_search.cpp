// The search that chose the syndrome-trellis coder's table of submatrices
// (stc_table in src/engine/stc.cpp), kept so that anyone can run it again and
// get the same table: it is deterministic and depends on nothing but itself.
//
// For each width w = 1 .. stc_table_widths, candidate t = 0 .. 255 has the
// columns (mix64(w << 40 ^ t << 20 ^ k) >> 32 & 0x7F) | 0x41, k = 0 .. w-1 (the
// top and bottom rows always set). A candidate's score is the number of
// changes the coder needs, with every cost 1, to hide random messages in
// random covers of blocks of exactly width w: first 2 blocks of 4000 bits each
// for all candidates, then 2 blocks of 40000 bits for the 16 best. The least
// score of the second round wins (the lower t on a tie). Covers and messages
// are bits of mix64 of a running counter, so no library generator is involved.
//
//   stc_search            prints the table as C++ initialisers
#include "engine/stc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace nimbrook;

namespace
{

std::vector<uint8_t> candidate(int64_t w, uint64_t t)
{
    std::vector<uint8_t> c(static_cast<size_t>(w));
    for (int64_t k = 0; k < w; ++k)
        c[static_cast<size_t>(k)] = static_cast<uint8_t>(
            (mix64(static_cast<uint64_t>(w) << 40 ^ t << 20 ^ static_cast<uint64_t>(k)) >> 32 &
             0x7F) |
            0x41);
    return c;
}

// Changes needed for `blocks` blocks of m bits at width w, every cost 1.
double score(const std::vector<uint8_t> &columns, int64_t w, int64_t m, int32_t blocks)
{
    const int64_t n = m * w;
    std::vector<uint8_t> cover(static_cast<size_t>(n)), stego(static_cast<size_t>(n));
    std::vector<uint8_t> message(static_cast<size_t>(m));
    std::vector<float> cost(static_cast<size_t>(n), 1.0f);
    std::vector<uint8_t> work(static_cast<size_t>(stc_workspace_bytes(n, m)));
    uint64_t counter = static_cast<uint64_t>(w) << 48;
    double total = 0;
    for (int32_t b = 0; b < blocks; ++b) {
        for (auto &x : cover)
            x = static_cast<uint8_t>(mix64(counter++) & 1);
        for (auto &x : message)
            x = static_cast<uint8_t>(mix64(counter++) & 1);
        total += stc_embed_using(columns.data(), w, stc_avx2_available(), cover.data(), cost.data(),
                                 n, message.data(), m, stego.data(), work.data());
    }
    return total;
}

} // namespace

int main()
{
    for (int64_t w = 1; w <= stc_table_widths; ++w) {
        struct scored {
            double changes;
            uint64_t t;
        };
        std::vector<scored> first;
        for (uint64_t t = 0; t < 256; ++t)
            first.push_back({score(candidate(w, t), w, 4000, 2), t});
        std::stable_sort(first.begin(), first.end(),
                         [](const scored &a, const scored &b) { return a.changes < b.changes; });
        scored best{INFINITY, 0};
        for (size_t i = 0; i < 16 && i < first.size(); ++i) {
            const double s = score(candidate(w, first[i].t), w, 40000, 2);
            if (s < best.changes || (s == best.changes && first[i].t < best.t))
                best = {s, first[i].t};
        }
        const std::vector<uint8_t> c = candidate(w, best.t);
        std::printf("    {");
        for (size_t k = 0; k < c.size(); ++k)
            std::printf("%s0x%02X", k ? ", " : "", c[k]);
        std::printf("}, // t %llu, %.3f bits per change\n", static_cast<unsigned long long>(best.t),
                    80000.0 / best.changes);
        std::fflush(stdout);
    }
    return 0;
}
