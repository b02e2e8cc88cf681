// Writes the stego bitmap the syndrome-trellis coder makes with the engine's
// costs, so that detectors can compare the real coder with simulated embedding
// and with the program's own output. Not the -p layout: the samples are visited
// in an order drawn from SEED and the message bits are random.
//
//   nimbrook_stc_sim COVER.bmp STEGO.bmp ALPHA [MODE [SEED [PASSES]]]
//
// COVER is an uncompressed 8-bit (its indices taken as grey levels) or 24-bit
// bitmap; ALPHA the payload in bits per sample (0 < ALPHA <= 1). Modes:
// equal     every change costs 1 (where the range allows it): the coding bound's
//           shape, changes spread uniformly;
// adaptive  picture_costs, one pass;
// steered   picture_costs in PASSES passes (default 4), each after the first
//           steered by the changes so far (steer_costs), so that directions
//           agree across channels and neighbours;
// channels  (24-bit) the grey-level costs of each channel on its own, blind to
//           the other channels: the reference that colour-aware costs must beat.
// Changes go by +-1 in the cheaper direction, a tie taking a random bit. A block
// that cannot keep every wet sample gives them a large finite cost instead.
// Prints samples, bits, changes, bits per change, the total cost and the blocks
// that changed wet samples to standard error.
#include "bench_bitmap.h"
#include "engine/cost.h"
#include "engine/stc.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace nimbrook;

namespace
{

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "nimbrook_stc_sim: %s\n", what);
    std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) fail("usage: COVER.bmp STEGO.bmp ALPHA [equal|adaptive|steered|channels] [SEED]");
    const double alpha = std::atof(argv[3]);
    const std::string mode = argc > 4 ? argv[4] : "adaptive";
    const uint64_t seed = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 1;
    const int32_t steered_passes = argc > 6 ? std::atoi(argv[6]) : 4;
    if (steered_passes < 1 || steered_passes > 64) fail("PASSES must lie in 1 .. 64");
    if (!(alpha > 0 && alpha <= 1)) fail("ALPHA must lie in (0, 1]");
    if (mode != "equal" && mode != "adaptive" && mode != "steered" && mode != "channels")
        fail("unknown mode");

    bench_bitmap bitmap;
    if (const char *why = read_bench_bitmap(argv[1], bitmap)) fail(why);
    std::vector<uint8_t> &file = bitmap.file;
    const int32_t width = bitmap.width, height = bitmap.height, channels = bitmap.channels;
    const int64_t stride = bitmap.stride;
    uint8_t *pixels =
        &file[size_t(bitmap.offset)]; // rows in file order: the costs do not mind which way up

    // costs of the whole picture, computed in bands of 64 rows
    const int64_t row_samples = int64_t(width) * channels, n = row_samples * height;
    std::vector<float> plus(n), minus(n);
    {
        const int32_t band = 64;
        std::vector<uint8_t> work(picture_cost_workspace_bytes(width, channels, band));
        for (int32_t first = 0; first < height; first += band) {
            const int32_t count = std::min(band, height - first);
            picture_costs(pixels + first * stride, stride, width, height, channels, first, count,
                          &plus[first * row_samples], &minus[first * row_samples], work.data());
        }
    }
    if (mode == "channels" && channels == 3) {
        // each channel as a grey picture of its own
        std::vector<uint8_t> plane(size_t(width) * height),
            work(picture_cost_workspace_bytes(width, 1, height));
        std::vector<float> up(plane.size()), down(plane.size());
        for (int32_t c = 0; c < 3; ++c) {
            for (int32_t r = 0; r < height; ++r)
                for (int32_t x = 0; x < width; ++x)
                    plane[size_t(r) * width + x] = pixels[r * stride + 3 * x + c];
            picture_costs(plane.data(), width, width, height, 1, 0, height, up.data(), down.data(),
                          work.data());
            for (size_t i = 0; i < plane.size(); ++i) {
                plus[3 * i + c] = up[i];
                minus[3 * i + c] = down[i];
            }
        }
    }
    std::vector<uint8_t> value(n);
    for (int32_t r = 0; r < height; ++r)
        std::memcpy(&value[r * row_samples], pixels + r * stride, size_t(row_samples));
    if (mode == "equal")
        for (int64_t i = 0; i < n; ++i) {
            plus[i] = value[i] == 255 ? INFINITY : 1.0f;
            minus[i] = value[i] == 0 ? INFINITY : 1.0f;
        }

    std::mt19937_64 gen(seed);
    std::vector<int64_t> order(n);
    for (int64_t i = 0; i < n; ++i)
        order[i] = i;
    for (int64_t i = n - 1; i > 0; --i)
        std::swap(order[i], order[int64_t(gen() % uint64_t(i + 1))]);

    const int32_t passes = mode == "steered" ? steered_passes : 1;
    const int64_t total_bits = int64_t(alpha * double(n)), block = int64_t(1) << 18;
    std::vector<int8_t> changes(n, 0);
    std::vector<float> steered_plus, steered_minus;
    std::vector<uint8_t> cover, stego, message;
    std::vector<float> cost;
    std::vector<uint8_t> work(stc_workspace_bytes(block, block));
    int64_t changed = 0, bits_done = 0, dear_blocks = 0;
    double total_cost = 0;
    for (int32_t p = 0; p < passes; ++p) {
        const float *up = plus.data(), *down = minus.data();
        if (p > 0) {
            steered_plus = plus;
            steered_minus = minus;
            steer_costs(changes.data(), width, height, channels, 0, height, steered_plus.data(),
                        steered_minus.data());
            up = steered_plus.data();
            down = steered_minus.data();
        }
        const int64_t lo = n * p / passes, hi = n * (p + 1) / passes;
        const int64_t pass_bits = total_bits * (p + 1) / passes - total_bits * p / passes;
        const int64_t blocks = (hi - lo + block - 1) / block;
        for (int64_t b = 0; b < blocks; ++b) {
            const int64_t s = lo + (hi - lo) * b / blocks, e = lo + (hi - lo) * (b + 1) / blocks;
            const int64_t m = pass_bits * (b + 1) / blocks - pass_bits * b / blocks;
            const int64_t len = e - s;
            cover.resize(len);
            stego.resize(len);
            cost.resize(len);
            message.resize(m);
            for (int64_t k = 0; k < len; ++k) {
                const int64_t i = order[s + k];
                cover[k] = value[i] & 1;
                cost[k] = std::min(up[i], down[i]);
            }
            for (auto &bit : message)
                bit = uint8_t(gen() & 1);
            double c = stc_embed(cover.data(), cost.data(), len, message.data(), m, stego.data(),
                                 work.data());
            if (c < 0) {
                // too many wet samples: they become dear instead, changed only where
                // nothing else can carry the bits
                float most = 1;
                for (float v : cost)
                    if (!std::isinf(v) && v > most) most = v;
                for (float &v : cost)
                    if (std::isinf(v)) v = most * 1000;
                c = stc_embed(cover.data(), cost.data(), len, message.data(), m, stego.data(),
                              work.data());
                ++dear_blocks;
            }
            total_cost += c;
            bits_done += m;
            for (int64_t k = 0; k < len; ++k) {
                if (stego[k] == cover[k]) continue;
                const int64_t i = order[s + k];
                bool go_up = up[i] < down[i] || (up[i] == down[i] && (gen() & 1));
                if (value[i] == 255) go_up = false; // a dear wet sample goes inwards
                if (value[i] == 0) go_up = true;
                changes[i] = go_up ? 1 : -1;
                value[i] = uint8_t(value[i] + (go_up ? 1 : -1));
                ++changed;
            }
        }
    }
    for (int32_t r = 0; r < height; ++r)
        std::memcpy(pixels + r * stride, &value[r * row_samples], size_t(row_samples));
    FILE *out = std::fopen(argv[2], "wb");
    if (!out || std::fwrite(file.data(), 1, file.size(), out) != file.size() || std::fclose(out))
        fail("cannot write the stego picture");
    std::fprintf(stderr,
                 "samples %lld bits %lld changes %lld bits_per_change %.3f cost %.6g "
                 "blocks_with_wet_changes %lld\n",
                 static_cast<long long>(n), static_cast<long long>(bits_done),
                 static_cast<long long>(changed),
                 changed ? double(bits_done) / double(changed) : 0.0, total_cost,
                 static_cast<long long>(dear_blocks));
    return 0;
}
