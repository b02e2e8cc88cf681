// The syndrome-trellis coder: time per cover element of embedding and
// extraction ("per_element", e.g. 22.7n for 22.7 ns), and with every cost 1 the payload bits carried per changed
// element ("bits_per_change"; the bound is alpha / H^-1(alpha)) at relative
// payloads alpha = 0.05, 0.1, 0.2, 0.3, 0.5.
//
//   nimbrook_stc_bench --benchmark_filter=Embed
#include "engine/cost.h"
#include "engine/stc.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

using namespace nimbrook;

namespace
{

// Elements in each coded block, 2^18 = 262144. Payloads are taken in thousandths of it and
// truncated: 50 gives 262144 * 50 / 1000 = 13107 message bits.
constexpr int64_t block_elements = 1 << 18;

// The least share of changes beta with H(beta) = alpha, by bisection.
double least_change_rate(double alpha)
{
    // H rises steadily from 0 at 0 to 1 at 0.5, so for alpha between 0 and 1 this bracket holds
    // exactly one root. The midpoint never reaches 0, which keeps both logarithms finite.
    double lo = 0, hi = 0.5;
    // Sixty halvings narrow the bracket from 0.5 to 2^-61, about as fine as a double resolves at
    // these rates. For alpha = 0.5 the first midpoint 0.25 has H of about 0.811, so hi drops to
    // 0.25.
    for (int32_t i = 0; i < 60; ++i) {
        const double mid = (lo + hi) / 2;
        const double h = -mid * std::log2(mid) - (1 - mid) * std::log2(1 - mid);
        (h < alpha ? lo : hi) = mid;
    }
    return lo;
}

struct bench_block {
    std::vector<uint8_t> cover, message, stego, work;
    std::vector<float> cost;
};

bench_block make_bench_block(int64_t n, int64_t m, int32_t equal_costs)
{
    // The fixed seed gives every path the same cover and message at a given payload, so their
    // times and change counts can be compared.
    std::mt19937 gen(1);
    bench_block b;
    b.cover.resize(static_cast<size_t>(n));
    b.stego.resize(static_cast<size_t>(n));
    b.cost.resize(static_cast<size_t>(n));
    b.message.resize(static_cast<size_t>(m));
    // The scratch space is allocated here, once per block, so that the timed loops hold no
    // allocation of their own.
    b.work.resize(static_cast<size_t>(stc_workspace_bytes(n, m)));
    std::uniform_real_distribution<float> u(0.1f, 10.0f);
    for (int64_t i = 0; i < n; ++i) {
        b.cover[static_cast<size_t>(i)] = static_cast<uint8_t>(gen() & 1);
        // Random costs draw from the same generator as the cover bits, so the two cost settings
        // yield different covers and messages as well.
        b.cost[static_cast<size_t>(i)] = equal_costs ? 1.0f : u(gen);
    }
    for (auto &x : b.message)
        x = static_cast<uint8_t>(gen() & 1);
    return b;
}

// Args: payload in thousandths, path: 0 portable, 1 256-bit lanes, 2 the
// same with 32 registers, 3 512-bit lanes, 4 the exact (float) coder on
// 256-bit lanes.
void BM_StcEmbed(benchmark::State &state)
{
    const int64_t alpha_permille = state.range(0);
    const int32_t path = static_cast<int32_t>(state.range(1));
    // Paths 1 and 4 both need the 256-bit lanes; a machine without them reports the run as skipped
    // and returns before any block is built.
    if ((path == 1 || path == 4) && !stc_avx2_available()) {
        state.SkipWithError("no 256-bit lanes");
        return;
    }
    if ((path == 2 || path == 3) && !stc_avx512_available()) {
        state.SkipWithError("no 512-bit instructions");
        return;
    }
    const int64_t n = block_elements, m = n * alpha_permille / 1000;
    bench_block b = make_bench_block(n, m, 1);
    const int64_t w = stc_width(n, m);
    std::vector<uint8_t> columns(static_cast<size_t>(w));
    // The columns depend only on the width, so they are filled before timing starts and the loop
    // measures the coder alone.
    for (int64_t k = 0; k < w; ++k)
        columns[static_cast<size_t>(k)] = stc_column(w, k);
    // Every iteration codes the same input, so the last result stands for all. With each cost 1,
    // the returned total cost is the number of changed elements.
    double changes = 0;
    for (auto _ : state) {
        changes = path == 4
                      ? stc_embed_exact_using(columns.data(), w, 1, b.cover.data(), b.cost.data(),
                                              n, b.message.data(), m, b.stego.data(), b.work.data())
                      : stc_embed_using(columns.data(), w, path, b.cover.data(), b.cost.data(), n,
                                        b.message.data(), m, b.stego.data(), b.work.data());
        benchmark::DoNotOptimize(b.stego.data());
    }
    // Taken from the truncated m rather than the nominal argument, so that the bound belongs to
    // the payload really coded.
    const double alpha = static_cast<double>(m) / static_cast<double>(n);
    // The rate counts n elements per iteration and kInvert turns it into time per element.
    state.counters["per_element"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
    state.counters["bits_per_change"] = static_cast<double>(m) / changes;
    // For alpha = 0.5 the least change rate is about 0.11, which makes the bound about 4.5 bits
    // per change.
    state.counters["bound"] = alpha / least_change_rate(alpha);
}
BENCHMARK(BM_StcEmbed)
    ->ArgsProduct({{50, 100, 200, 300, 500}, {0, 1, 2, 3, 4}})
    ->Unit(benchmark::kMillisecond);

void BM_StcExtract(benchmark::State &state)
{
    const int64_t n = block_elements, m = n * state.range(0) / 1000;
    bench_block b = make_bench_block(n, m, 1);
    for (auto _ : state) {
        // The random cover stands in for a stego block, and the extracted bits overwrite the
        // random message; they are not compared with anything.
        stc_extract(b.cover.data(), n, m, b.message.data());
        benchmark::DoNotOptimize(b.message.data());
    }
    state.counters["per_element"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}
BENCHMARK(BM_StcExtract)->Arg(1)->Arg(10)->Arg(100)->Arg(500);

// Costs of a 1024-pixel-wide picture band of 64 rows. Args: channels.
void BM_PictureCosts(benchmark::State &state)
{
    const int32_t width = 1024, height = 256, band = 64;
    const int32_t channels = static_cast<int32_t>(state.range(0));
    std::mt19937 gen(2);
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height *
                                static_cast<size_t>(channels));
    // Values run from 64 to 191, so no sample sits at either end of the 8-bit range.
    for (auto &p : pixels)
        p = static_cast<uint8_t>(64 + gen() % 128);
    const size_t samples = static_cast<size_t>(width) * band * static_cast<size_t>(channels);
    std::vector<float> plus(samples), minus(samples);
    std::vector<uint8_t> work(
        static_cast<size_t>(picture_cost_workspace_bytes(width, channels, band)));
    const int64_t stride = int64_t{width} * channels;
    for (auto _ : state) {
        // The pointer is to the band's first row, not the picture's. Rows 96 to 159 of 256 have
        // picture rows on both sides, so the band touches neither the top nor the bottom edge.
        picture_costs(pixels.data() + 96 * stride, stride, width, height, channels, 96, band,
                      plus.data(), minus.data(), work.data());
        benchmark::DoNotOptimize(plus.data());
    }
    state.counters["per_element"] = benchmark::Counter(
        static_cast<double>(samples),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PictureCosts)->Arg(1)->Arg(3);

// Costs of 65536 frames of 16-bit stereo sound.
void BM_SoundCosts(benchmark::State &state)
{
    const int64_t frames = 65536;
    std::mt19937 gen(4);
    // Four bytes per frame: two channels of two bytes each.
    std::vector<uint8_t> bytes(static_cast<size_t>(frames) * 4);
    for (auto &b : bytes)
        b = static_cast<uint8_t>(gen());
    std::vector<float> plus(static_cast<size_t>(frames) * 2),
        minus(static_cast<size_t>(frames) * 2);
    std::vector<uint8_t> work(static_cast<size_t>(sound_cost_workspace_bytes(2, frames)));
    for (auto _ : state) {
        sound_costs(bytes.data(), 2, 2, frames, 0, frames, plus.data(), minus.data(), work.data());
        benchmark::DoNotOptimize(plus.data());
    }
    // Counted per sample, not per frame: 65536 frames give 131072 elements, matching the length of
    // plus and minus.
    state.counters["per_element"] = benchmark::Counter(
        static_cast<double>(frames * 2),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SoundCosts);

} // namespace

BENCHMARK_MAIN();
