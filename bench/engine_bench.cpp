// Micro-benchmarks of the per-sample paths of the engine: the spreader, the bit
// streams, whitening, the embedders and the extracting block processor. Every
// figure is reported as time per sample (or per call) in the "per_sample" column.
//
// The payload to hide comes from /dev/zero through the real payload source, the
// extracted bytes go to /dev/null through the real sink, so that buffers and
// slots are those of a run. The carriers are notional: 2^28 samples, of which a
// benchmark touches as many as it needs.
#include "base/media_io.h"
#include "base/state.h"
#include "engine/carrier.h"
#include "engine/spread.h"
#include "engine/stream.h"
#include "engine/whiten.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace nimbrook;

namespace
{

constexpr int64_t notional_samples = int64_t{1} << 28;

// Time per processed item, shown as ns.
void per_sample(benchmark::State &state, int64_t items_per_iteration)
{
    state.counters["per_sample"] = benchmark::Counter(
        static_cast<double>(items_per_iteration),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A payload of pct % of the carrier's capacity, spreader set up after a 4-byte prefix.
void set_up_carrier(int32_t width, int32_t bits_per_sample, int64_t pct)
{
    reset_state();
    sample_width = width;
    density = bits_per_sample;
    sample_count = notional_samples;
    stored_length = capacity_for(32) * pct / 100;
    spread_init(4);
}

void set_up_hiding(int32_t width, int32_t bits_per_sample, int64_t pct)
{
    set_up_carrier(width, bits_per_sample, pct);
    payload_file = std::fopen("/dev/zero", "rb");
    if (payload_file == nullptr) std::abort();
    payload_remaining = INT64_MAX / 2;
    byte_source = payload_source;
    prefix_done = 1;
}

void set_up_extracting(int32_t width, int32_t bits_per_sample, int64_t pct)
{
    set_up_carrier(width, bits_per_sample, pct);
    payload_file = std::fopen("/dev/null", "wb");
    media_file = std::fopen("/dev/zero", "rb");
    if (payload_file == nullptr || media_file == nullptr) std::abort();
    payload_remaining = INT64_MAX / 2;
    byte_sink = payload_sink;
    read_sample = width == 1 ? read_bits8 : read_bits16;
    media_io_reset();
}

void tear_down()
{
    if (payload_file != nullptr) std::fclose(payload_file);
    if (media_file != nullptr) std::fclose(media_file);
    payload_file = nullptr;
    media_file = nullptr;
}

// Noise samples, as a real sound or picture has.
uint8_t *noise(size_t n)
{
    uint8_t *p = static_cast<uint8_t *>(std::malloc(n));
    if (p == nullptr) std::abort();
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p[i] = static_cast<uint8_t>(x);
    }
    return p;
}

void BM_SpreadNext(benchmark::State &state)
{
    set_up_carrier(2, 4, state.range(0));
    constexpr int32_t n = 4096;
    for (auto _ : state) {
        int64_t sum = 0;
        for (int32_t i = 0; i < n; ++i)
            sum += spread_next();
        benchmark::DoNotOptimize(sum);
    }
    per_sample(state, n);
}
BENCHMARK(BM_SpreadNext)->Arg(10)->Arg(100);

void BM_TakeBits(benchmark::State &state)
{
    set_up_hiding(2, 4, 100);
    const int32_t q = static_cast<int32_t>(state.range(0));
    constexpr int32_t n = 4096;
    for (auto _ : state) {
        uint32_t sum = 0;
        for (int32_t i = 0; i < n; ++i)
            sum += take_bits(q);
        benchmark::DoNotOptimize(sum);
    }
    per_sample(state, n);
    tear_down();
}
BENCHMARK(BM_TakeBits)->Arg(1)->Arg(4);

void BM_Whiten(benchmark::State &state)
{
    reset_state();
    uint8_t *bytes = noise(4096);
    for (auto _ : state) {
        for (int32_t i = 0; i < 4096; ++i)
            bytes[i] = whiten(bytes[i]);
        benchmark::ClobberMemory();
    }
    per_sample(state, 4096);
    std::free(bytes);
}
BENCHMARK(BM_Whiten);

void BM_Unwhiten(benchmark::State &state)
{
    reset_state();
    uint8_t *bytes = noise(4096);
    for (auto _ : state) {
        for (int32_t i = 0; i < 4096; ++i)
            bytes[i] = unwhiten(bytes[i]);
        benchmark::ClobberMemory();
    }
    per_sample(state, 4096);
    std::free(bytes);
}
BENCHMARK(BM_Unwhiten);

// The whole-run forms that the block processors use.
void BM_WhitenBytes(benchmark::State &state)
{
    reset_state();
    uint8_t *bytes = noise(4096);
    for (auto _ : state) {
        whiten_bytes(bytes, 4096);
        benchmark::ClobberMemory();
    }
    per_sample(state, 4096);
    std::free(bytes);
}
BENCHMARK(BM_WhitenBytes);

void BM_UnwhitenBytes(benchmark::State &state)
{
    reset_state();
    uint8_t *bytes = noise(4096);
    for (auto _ : state) {
        unwhiten_bytes(bytes, 4096);
        benchmark::ClobberMemory();
    }
    per_sample(state, 4096);
    std::free(bytes);
}
BENCHMARK(BM_UnwhitenBytes);

// One chunk of samples in memory per iteration; the spreader and the payload
// run on from chunk to chunk as in a run. range(0) is the payload share of the
// capacity in %, range(1) 1 for the group kernels, 0 for the sample-by-sample
// loop, range(2) 1 for the matching embedder (-m), 0 for replacement.
void BM_EmbedBits8(benchmark::State &state)
{
    set_up_hiding(1, 2, state.range(0)); // 8-bit samples at density 2, as in bitmaps
    bit_groups_on = bit_groups_on && state.range(1) != 0;
    const int32_t n = chunk_bytes;
    uint8_t *chunk = noise(static_cast<size_t>(n));
    const embed_samples_fn embed = state.range(2) ? embed_match8 : embed_bits8;
    for (auto _ : state) {
        embed(chunk, n);
        benchmark::ClobberMemory();
    }
    per_sample(state, n);
    std::free(chunk);
    tear_down();
}
BENCHMARK(BM_EmbedBits8)->ArgsProduct({{10, 100}, {0, 1}, {0, 1}});

void BM_EmbedBits16(benchmark::State &state)
{
    set_up_hiding(2, 4, state.range(0));
    bit_groups_on = bit_groups_on && state.range(1) != 0;
    const int32_t n = chunk_bytes / 2;
    uint8_t *chunk = noise(chunk_bytes);
    const embed_samples_fn embed = state.range(2) ? embed_match16 : embed_bits16;
    for (auto _ : state) {
        embed(chunk, n);
        benchmark::ClobberMemory();
    }
    per_sample(state, n);
    std::free(chunk);
    tear_down();
}
BENCHMARK(BM_EmbedBits16)->ArgsProduct({{10, 100}, {0, 1}, {0, 1}});

// The extracting side on samples held in memory, as the block processor hands
// them on: range(0) is the payload share, range(1) 1 for the group kernels, 0
// for the sample-by-sample loop.
void push_bench(benchmark::State &state, int32_t width, int32_t bits_per_sample)
{
    set_up_extracting(width, bits_per_sample, state.range(0));
    bit_groups_on = bit_groups_on && state.range(1) != 0;
    const int32_t n = chunk_bytes / width;
    uint8_t *chunk = noise(chunk_bytes);
    for (auto _ : state) {
        if (width == 1)
            push_samples8(chunk, n);
        else
            push_samples16(chunk, n);
    }
    per_sample(state, n);
    std::free(chunk);
    tear_down();
}

void BM_PushSamples8(benchmark::State &state)
{
    push_bench(state, 1, 2);
}
BENCHMARK(BM_PushSamples8)->ArgsProduct({{10, 100}, {0, 1}});

void BM_PushSamples16(benchmark::State &state)
{
    push_bench(state, 2, 4);
}
BENCHMARK(BM_PushSamples16)->ArgsProduct({{10, 100}, {0, 1}});

// The whole hiding block processor on a 4 MiB file in the page cache: read,
// embed and write back, block after block.
void BM_EmbedBlock16(benchmark::State &state)
{
    set_up_hiding(2, 4, state.range(0));
    embed_samples = embed_bits16;
    constexpr size_t file_bytes = size_t{4} << 20;
    media_file = std::tmpfile();
    if (media_file == nullptr) std::abort();
    uint8_t *fill = noise(file_bytes);
    std::fwrite(fill, 1, file_bytes, media_file);
    std::free(fill);
    media_io_reset();
    for (auto _ : state) {
        if (media_seek(0) != 0) std::abort();
        embed_block(static_cast<int64_t>(file_bytes / 2));
    }
    per_sample(state, static_cast<int64_t>(file_bytes / 2));
    tear_down();
}
BENCHMARK(BM_EmbedBlock16)->Arg(10)->Arg(100);

// The extracting block processor, samples from /dev/zero (a read without a disk).
void extract_bench(benchmark::State &state, int32_t width, int32_t bits_per_sample)
{
    set_up_extracting(width, bits_per_sample, state.range(0));
    constexpr int64_t n = 1 << 18;
    for (auto _ : state)
        extract_block(n);
    per_sample(state, n);
    tear_down();
}

void BM_ExtractBlock8(benchmark::State &state)
{
    extract_bench(state, 1, 2);
}
BENCHMARK(BM_ExtractBlock8)->Arg(10)->Arg(100);

void BM_ExtractBlock16(benchmark::State &state)
{
    extract_bench(state, 2, 4);
}
BENCHMARK(BM_ExtractBlock16)->Arg(10)->Arg(100);

} // namespace

BENCHMARK_MAIN();
