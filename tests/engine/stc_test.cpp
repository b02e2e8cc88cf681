// The syndrome-trellis coder: the stego's syndrome is the message, the cost is
// the least possible (up to the 16-bit quantisation, against the exact float
// coder), wet elements stay, and every Viterbi path gives the same stego.
#include "engine/stc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

using namespace nimbrook;

namespace
{

struct block {
    std::vector<uint8_t> cover, message, stego;
    std::vector<float> cost;
};

// Cover parities and message bits at random; costs from cost_of(i, gen).
template <class F> block make_block(int64_t n, int64_t m, uint32_t seed, F cost_of)
{
    std::mt19937 gen(seed);
    block b;
    b.cover.resize(n);
    b.cost.resize(n);
    b.message.resize(m);
    b.stego.assign(n, 0xEE);
    for (int64_t i = 0; i < n; ++i) {
        b.cover[i] = static_cast<uint8_t>(gen() & 1);
        b.cost[i] = cost_of(i, gen);
    }
    for (auto &bit : b.message)
        bit = static_cast<uint8_t>(gen() & 1);
    return b;
}

// path: 0 portable, 1 256-bit, 2 256-bit with 32 registers, 3 512-bit; exact:
// the float coder instead of the quantised one.
double embed(block &b, int32_t path, bool exact = false)
{
    const int64_t n = static_cast<int64_t>(b.cover.size());
    const int64_t m = static_cast<int64_t>(b.message.size());
    std::vector<uint8_t> work(stc_workspace_bytes(n, m));
    const int64_t w = stc_width(n, m);
    std::vector<uint8_t> columns(w > 0 ? w : 1);
    for (int64_t k = 0; k < w; ++k)
        columns[k] = stc_column(w, k);
    if (exact)
        return stc_embed_exact_using(columns.data(), w, path, b.cover.data(), b.cost.data(), n,
                                     b.message.data(), m, b.stego.data(), work.data());
    return stc_embed_using(columns.data(), w, path, b.cover.data(), b.cost.data(), n,
                           b.message.data(), m, b.stego.data(), work.data());
}

// The vector paths this processor has.
std::vector<int32_t> vector_paths()
{
    std::vector<int32_t> paths;
    if (stc_avx2_available()) paths.push_back(1);
    if (stc_avx512_available()) {
        paths.push_back(2);
        paths.push_back(3);
    }
    return paths;
}

std::vector<uint8_t> syndrome(const std::vector<uint8_t> &y, int64_t m)
{
    std::vector<uint8_t> s(m, 0xEE);
    stc_extract(y.data(), static_cast<int64_t>(y.size()), m, s.data());
    return s;
}

// The message is carried, wet elements kept, and the cost returned is the sum
// of the costs of the elements changed.
void expect_sound(const block &b, double total)
{
    const int64_t m = static_cast<int64_t>(b.message.size());
    EXPECT_EQ(syndrome(b.stego, m), b.message);
    double sum = 0;
    for (size_t i = 0; i < b.cover.size(); ++i) {
        ASSERT_LE(b.stego[i], 1) << i;
        if (b.stego[i] == b.cover[i]) continue;
        ASSERT_FALSE(std::isinf(b.cost[i])) << "wet element " << i << " changed";
        sum += b.cost[i];
    }
    EXPECT_NEAR(total, sum, 1e-6 * (1 + sum));
}

float uniform_cost(int64_t, std::mt19937 &gen)
{
    return std::uniform_real_distribution<float>(0.0f, 1.0f)(gen);
}

} // namespace

// Every shape of block the callers make: no bits, one bit per element, one
// element, widths from the table and from the rule, uneven block widths.
TEST(Stc, SyndromeIsTheMessageAndBothPathsAgree)
{
    struct shape {
        const char *name;
        int64_t n, m;
    };
    const shape shapes[] = {
        {"empty block", 0, 0},
        {"no message bits", 100, 0},
        {"one element, one bit", 1, 1},
        {"one bit per element", 500, 500},
        {"fewer bits than the height", 37, 3},
        {"odd sizes, uneven widths", 1001, 333},
        {"width 2 and 1 mixed", 999, 700},
        {"widest table entry", 3200, 100},
        {"width from the rule", 4097, 13},
        {"wider than a piece of generated columns", 200000, 40},
        {"one bit over many", 5000, 1},
        {"large block at 0.1", 100000, 10000},
    };
    for (const shape &c : shapes) {
        SCOPED_TRACE(c.name);
        block portable = make_block(c.n, c.m, 11, uniform_cost);
        const double total = embed(portable, 0);
        ASSERT_GE(total, 0.0);
        expect_sound(portable, total);
        // what callers use: the default submatrix and the processor's path
        block dflt = portable;
        std::vector<uint8_t> work(stc_workspace_bytes(c.n, c.m));
        EXPECT_EQ(stc_embed(dflt.cover.data(), dflt.cost.data(), c.n, dflt.message.data(), c.m,
                            dflt.stego.data(), work.data()),
                  total);
        EXPECT_EQ(dflt.stego, portable.stego);
        for (int32_t path : vector_paths()) {
            SCOPED_TRACE(testing::Message() << "path " << path);
            block wide = portable;
            EXPECT_EQ(embed(wide, path), total);
            EXPECT_EQ(wide.stego, portable.stego);
        }
    }
}

// Ties everywhere (all costs 0, or all equal), wet elements, costs over many
// orders of magnitude: every path must quantise, break ties and fall back to
// the exact walk the same way, and agree bit for bit.
TEST(Stc, PathsAgreeOnTiesWetElementsAndWideRanges)
{
    if (vector_paths().empty()) GTEST_SKIP() << "no 256-bit lanes on this processor";
    struct costs {
        const char *name;
        float (*of)(int64_t, std::mt19937 &);
    };
    const costs cases[] = {
        {"all zero", [](int64_t, std::mt19937 &) { return 0.0f; }},
        {"all equal", [](int64_t, std::mt19937 &) { return 1.0f; }},
        {"small integers", [](int64_t, std::mt19937 &g) { return float(g() % 3); }},
        {"half wet", [](int64_t, std::mt19937 &g) { return g() % 2 ? INFINITY : float(g() % 5); }},
        {"nine tenths wet",
         [](int64_t, std::mt19937 &g) { return g() % 10 ? INFINITY : float(1 + g() % 5); }},
        {"1e-6 to 1e6",
         [](int64_t, std::mt19937 &g) {
             return std::pow(10.0f, std::uniform_real_distribution<float>(-6, 6)(g));
         }},
        {"cheap, then dear or wet",
         [](int64_t i, std::mt19937 &g) { return i < 300   ? 1.0f
                                                 : g() % 3 ? 1e6f
                                                           : INFINITY; }},
    };
    for (const costs &c : cases) {
        SCOPED_TRACE(c.name);
        for (int64_t m : {7, 60, 200, 600}) {
            block p = make_block(600, m, 5 + static_cast<uint32_t>(m), c.of);
            const double tp = embed(p, 0);
            if (tp >= 0) expect_sound(p, tp);
            for (int32_t path : vector_paths()) {
                SCOPED_TRACE(testing::Message() << "m " << m << " path " << path);
                block v = p;
                EXPECT_EQ(embed(v, path), tp);
                EXPECT_EQ(v.stego, p.stego);
            }
        }
    }
}

// Costs quantised to 16 bits find what the exact coder finds: the same total
// up to a small share (the rounding), and where a few elements are far dearer
// than the rest, no more of them changed.
TEST(Stc, QuantisedCostsStayNearTheExactOptimum)
{
    struct costs {
        const char *name;
        float (*of)(int64_t, std::mt19937 &);
        double share; // the total may exceed the exact one by this
    };
    const costs cases[] = {
        {"uniform", uniform_cost, 2e-3},
        {"heavy tail",
         [](int64_t, std::mt19937 &g) {
             return 1 / (std::uniform_real_distribution<float>(0, 1)(g) + 0.01f);
         },
         2e-3},
        {"1e-6 to 1e6 evenly in logarithm",
         [](int64_t, std::mt19937 &g) {
             return std::pow(10.0f, std::uniform_real_distribution<float>(-6, 6)(g));
         },
         1e-3},
        {"1e-6 and 1e6, a third dear",
         [](int64_t, std::mt19937 &g) { return g() % 3 ? 1e-6f : 1e6f; }, 1e-6},
        {"a tenth wet",
         [](int64_t, std::mt19937 &g) { return g() % 10 ? uniform_cost(0, g) : INFINITY; }, 2e-3},
    };
    for (const costs &c : cases) {
        for (int64_t m : {150, 300, 1500}) {
            SCOPED_TRACE(testing::Message() << c.name << ", m " << m);
            block q = make_block(3000, m, 29, c.of);
            block x = q;
            const double tq = embed(q, 0), tx = embed(x, 0, true);
            ASSERT_GE(tx, 0.0);
            expect_sound(q, tq);
            EXPECT_LE(tq, tx * (1 + c.share) + 1e-9);
            int32_t dear_q = 0, dear_x = 0;
            for (size_t i = 0; i < q.cost.size(); ++i) {
                if (q.cost[i] < 1e5f) continue;
                dear_q += q.stego[i] != q.cover[i];
                dear_x += x.stego[i] != x.cover[i];
            }
            EXPECT_LE(dear_q, dear_x);
        }
    }
}

// Blocks whose quantised sums could overflow 16 bits, or whose answer flips
// an element with its cost cut to the largest quantised one: the exact walk
// codes them. Cheap elements first, then dear ones and wet ones, so that the
// dear ones must carry the last bits; without the fall-back these blocks cost
// 10 to 25 % more (seeds found by search).
TEST(Stc, OverflowAndCutCostsFallBackToTheExactWalk)
{
    for (uint32_t seed : {3u, 22u, 25u, 28u, 415u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 g(seed);
        const int64_t n = 200 + g() % 400, m = n / (1 + g() % 3);
        const uint32_t wet = g() % 90, cheap = 20 + g() % 40;
        block b;
        b.cover.resize(n);
        b.cost.resize(n);
        b.message.resize(m);
        b.stego.resize(n);
        for (int64_t i = 0; i < n; ++i) {
            b.cover[i] = static_cast<uint8_t>(g() & 1);
            if (i < n * cheap / 100)
                b.cost[i] = 1.0f;
            else
                b.cost[i] = g() % 100 < wet ? INFINITY : static_cast<float>(1e6 * (1 + g() % 3));
        }
        for (auto &bit : b.message)
            bit = static_cast<uint8_t>(g() & 1);
        block x = b;
        const double exact = embed(x, 0, true);
        ASSERT_GE(exact, 0.0);
        std::vector<int32_t> paths = vector_paths();
        paths.push_back(0);
        for (int32_t path : paths) {
            block q = b;
            EXPECT_EQ(embed(q, path), exact) << "path " << path;
            EXPECT_EQ(q.stego, x.stego) << "path " << path;
        }
    }
}

// Against every possible stego of small blocks: the least cost is found, and
// -1 exactly when no finite-cost stego has the syndrome. Costs are small
// integers (exact in float) and some elements are wet.
TEST(Stc, LeastCostMatchesExhaustiveSearch)
{
    std::mt19937 gen(3);
    int32_t unsolvable = 0;
    for (int64_t n = 1; n <= 13; ++n) {
        for (int64_t m = 1; m <= n; ++m) {
            for (int32_t trial = 0; trial < 3; ++trial) {
                SCOPED_TRACE(testing::Message() << "n " << n << " m " << m << " trial " << trial);
                block b = make_block(n, m, gen(), [](int64_t, std::mt19937 &g) {
                    const uint32_t v = g() % 8;
                    return v == 0 ? INFINITY : float(v - 1);
                });
                double best = -1;
                for (uint32_t y = 0; y < (1u << n); ++y) {
                    std::vector<uint8_t> bits(n);
                    double c = 0;
                    for (int64_t i = 0; i < n; ++i) {
                        bits[i] = y >> i & 1;
                        if (bits[i] != b.cover[i]) c += b.cost[i];
                    }
                    if (std::isinf(c) || (best >= 0 && c >= best)) continue;
                    if (syndrome(bits, m) == b.message) best = c;
                }
                const double got = embed(b, 0);
                EXPECT_EQ(got, best);
                if (got >= 0)
                    expect_sound(b, got);
                else
                    EXPECT_EQ(b.stego, b.cover);
                unsolvable += best < 0;
            }
        }
    }
    EXPECT_GT(unsolvable, 0); // the wet elements did make some blocks unsolvable
}

// Few dry elements among many wet ones: the coder still finds a stego when
// one exists, and reports -1 with the cover untouched when none does.
TEST(Stc, AllWetButAFew)
{
    const int64_t n = 4000, m = 40;
    // 400 dry elements at random places: enough freedom for 40 bits
    block few = make_block(
        n, m, 17, [](int64_t, std::mt19937 &g) { return g() % 10 == 0 ? 1.0f : INFINITY; });
    const double total = embed(few, 0);
    ASSERT_GE(total, 0.0);
    expect_sound(few, total);

    for (int32_t path : vector_paths()) {
        block v = few;
        EXPECT_EQ(embed(v, path), total) << "path " << path;
        EXPECT_EQ(v.stego, few.stego) << "path " << path;
    }

    // everything wet: only the cover's own syndrome can be carried
    block wet = make_block(n, m, 19, [](int64_t, std::mt19937 &) { return INFINITY; });
    wet.message = syndrome(wet.cover, m);
    std::vector<int32_t> paths = vector_paths();
    paths.push_back(0);
    for (int32_t path : paths) {
        SCOPED_TRACE(testing::Message() << "path " << path);
        block w = wet;
        EXPECT_EQ(embed(w, path), 0.0);
        EXPECT_EQ(w.stego, w.cover);
        w.message[m / 2] ^= 1;
        w.stego.assign(n, 0xEE);
        EXPECT_EQ(embed(w, path), -1.0);
        EXPECT_EQ(w.stego, w.cover);
    }
}

// The code's quality: with equal costs at 0.1 bits per element a change
// carries at least 6 bits (the bound is 7.7; plain embedding gives 2).
TEST(Stc, EqualCostsAtATenthGiveSixBitsPerChange)
{
    for (int64_t m : {1000, 2500}) {
        block b = make_block(10 * m, m, 23, [](int64_t, std::mt19937 &) { return 1.0f; });
        const double changes = embed(b, 0);
        EXPECT_GE(static_cast<double>(m) / changes, 6.0) << m << " bits";
    }
}

// The extractor reads the matrix the embedder codes against: each element's
// column, seen through unit vectors, lies in its block's rows and holds the
// submatrix column.
TEST(Stc, ExtractedColumnsFollowTheBlockLayout)
{
    const int64_t n = 23, m = 7; // widths 3 and 4 mixed
    const int64_t w = stc_width(n, m);
    ASSERT_EQ(w, 4);
    for (int64_t i = 0; i < n; ++i) {
        std::vector<uint8_t> unit(n, 0);
        unit[i] = 1;
        const std::vector<uint8_t> s = syndrome(unit, m);
        int64_t jj = 0; // block jj holds floor(jj n / m) .. floor((jj + 1) n / m) - 1
        while ((jj + 1) * n / m <= i)
            ++jj;
        const int64_t start = jj * n / m;
        uint32_t col = 0;
        for (int64_t row = 0; row < m; ++row) {
            if (!s[row]) continue;
            ASSERT_GE(row, jj) << "element " << i;
            col |= 1u << (row - jj);
        }
        const uint32_t want = stc_column(w, i - start) & ((1u << (m - jj)) - 1);
        EXPECT_EQ(col, want) << "element " << i;
    }
}

// Blocks wider than the table take their columns from a fixed rule, which
// every reader of the layout reproduces: pinned here as it is documented.
TEST(Stc, WideSubmatricesFollowTheDocumentedRule)
{
    struct pinned {
        int64_t width;
        uint8_t first[6];
    };
    const pinned cases[] = {
        {33, {0x69, 0x71, 0x49, 0x43, 0x69, 0x55}},
        {100, {0x71, 0x4B, 0x4B, 0x5D, 0x6B, 0x63}},
        {1000, {0x71, 0x4D, 0x75, 0x77, 0x7F, 0x4D}},
    };
    for (const pinned &c : cases)
        for (int64_t k = 0; k < 6; ++k)
            EXPECT_EQ(stc_column(c.width, k), c.first[k]) << "width " << c.width << " column " << k;
    for (int64_t w = 1; w <= stc_table_widths; ++w)
        EXPECT_EQ(stc_column(w, 0) & 1, 1) << "width " << w; // every stretch can reach its row
}
