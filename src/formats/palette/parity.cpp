// Parity assignment over the partner chains. While it runs the parity byte also
// holds the marks on_chain (walked) and chain_root; both are above 1.
#include "formats/palette/parity.h"
#include "base/console.h"
#include "formats/palette/tables.h"

#include <cmath>

namespace nimbrook
{

enum : uint8_t { on_chain = 2, chain_root = 3 };

// Standardised surplus of ones over zeros: positive when more pixels must carry a 1.
static double score(int32_t e)
{
    const int32_t n = carried_bits(e);
    return (colour_stat[e].ones - colour_stat[e].zeros) / std::sqrt(static_cast<double>(n));
}

static bool marked(int32_t e)
{
    return pair_table[e].parity > 1;
}

// Partner links form chains without longer cycles; a walk that finds one
// anyway means the tables are not what the partner search makes.
[[noreturn]] static void fail_chain()
{
    fatal(exit_capacity, "Error: Palette encoding scheme is inconsistent - aborting.\n");
}

// Walks the chain from i, adding its score at the root.
static void walk_chain(int32_t i)
{
    float s = 0.0f;
    int32_t e = i;
    int32_t prev = i;
    for (int32_t steps = 0;; ++steps) {
        if (steps > palette_rows) fail_chain();
        s = static_cast<float>(score(e) - s);
        pair_table[e].parity = on_chain;
        prev = e;
        e = pair_table[e].partner;
        if (marked(e) || carried_bits(e) == 0) break;
    }
    // A chain ending in an entry without bits, or closing a pair (or entry 0 as
    // its own partner), has its root there; one that ran into a chain walked
    // earlier adds its score at that chain's root, the sign flipped per link.
    if (carried_bits(e) != 0 && pair_table[e].partner != prev) {
        for (int32_t steps = 0; pair_table[e].parity != chain_root; ++steps) {
            if (steps > palette_rows) fail_chain();
            s = -s;
            e = pair_table[e].partner;
        }
    }
    colour_stat[e].weight = static_cast<float>(static_cast<double>(colour_stat[e].weight) - s);
    pair_table[e].parity = chain_root;
}

// Follows on-chain marks from i to a root or a resolved entry and takes its parity.
static void resolve_entry(int32_t i)
{
    uint8_t flip = 0;
    int32_t e = i;
    for (int32_t steps = 0; pair_table[e].parity == on_chain; ++steps) {
        if (steps > palette_rows) fail_chain();
        flip ^= 1u;
        e = pair_table[e].partner;
    }
    if (pair_table[e].parity == chain_root) {
        pair_table[e].parity = colour_stat[e].weight > 0.0f ? 1 : 0;
        colour_stat[e].weight = 0.0f;
    }
    pair_table[i].parity = static_cast<uint8_t>(pair_table[e].parity ^ flip);
}

void assign_parity()
{
    const int32_t n = colours_used;
    for (int32_t i = 0; i < n; ++i)
        if (!marked(i) && carried_bits(i) != 0) walk_chain(i);
    for (int32_t i = 0; i < n; ++i)
        if (marked(i)) resolve_entry(i);
}

void check_partner_parities()
{
    for (int32_t e = 0; e < colours_used; ++e) {
        if (carried_bits(e) == 0) continue;
        if (pair_table[pair_table[e].partner].parity == pair_table[e].parity) fail_chain();
    }
}

} // namespace nimbrook
