// What the coder's 16-bit costs lose against exact (float) costs, on the
// engine's own costs of a photograph: every block is coded twice, by
// stc_embed (quantised) and by stc_embed_exact_using (the float walk on the
// same path), and the two total costs are compared, block by block and in all.
//
//   nimbrook_stc_quality PICTURE.bmp [ALPHA ... ]
//
// PICTURE is an uncompressed 8-bit (indices as grey levels) or 24-bit bitmap,
// e.g. a photograph of /usr/share/backgrounds made one with
// `/usr/bin/convert photo.jpg -type truecolor bmp3:photo.bmp`. The samples are
// visited in a fixed random order, cut into blocks of 2^15 (as -p cuts its
// payload), each costing min(plus, minus) of picture_costs and carrying
// ALPHA bits per sample (default 0.05 0.1 0.2 0.5). Prints per ALPHA: blocks,
// bits per change of both coders, their total costs, the loss
// (quantised / exact - 1) in all and in the worst block, and the time per
// element of each.
#include "bench_bitmap.h"
#include "engine/cost.h"
#include "engine/stc.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

using namespace nimbrook;

namespace
{

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "nimbrook_stc_quality: %s\n", what);
    std::exit(2);
}

double seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) fail("usage: PICTURE.bmp [ALPHA ...]");
    std::vector<double> alphas;
    for (int i = 2; i < argc; ++i)
        alphas.push_back(std::atof(argv[i]));
    if (alphas.empty()) alphas = {0.05, 0.1, 0.2, 0.5};
    for (double a : alphas)
        if (!(a > 0 && a <= 1)) fail("ALPHA must lie in (0, 1]");

    bench_bitmap bitmap;
    if (const char *why = read_bench_bitmap(argv[1], bitmap)) fail(why);
    std::vector<uint8_t> &file = bitmap.file;
    const int32_t width = bitmap.width, height = bitmap.height, channels = bitmap.channels;
    const int64_t stride = bitmap.stride;
    const uint8_t *pixels = &file[size_t(bitmap.offset)];

    const int64_t row_samples = int64_t(width) * channels, n = row_samples * height;
    std::vector<float> plus(static_cast<size_t>(n)), minus(static_cast<size_t>(n));
    {
        const int32_t band = 64;
        std::vector<uint8_t> work(size_t(picture_cost_workspace_bytes(width, channels, band)));
        for (int32_t first = 0; first < height; first += band) {
            const int32_t count = std::min(band, height - first);
            picture_costs(pixels + first * stride, stride, width, height, channels, first, count,
                          &plus[size_t(first * row_samples)], &minus[size_t(first * row_samples)],
                          work.data());
        }
    }
    std::mt19937_64 gen(1);
    std::vector<int64_t> order(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i)
        order[size_t(i)] = i;
    for (int64_t i = n - 1; i > 0; --i)
        std::swap(order[size_t(i)], order[size_t(gen() % uint64_t(i + 1))]);

    const int64_t block = int64_t(1) << 15;
    const int32_t path = stc_avx512_available() ? 3 : stc_avx2_available();
    std::vector<uint8_t> cover(static_cast<size_t>(block)), stego(static_cast<size_t>(block)),
        message(static_cast<size_t>(block));
    std::vector<float> cost(static_cast<size_t>(block));
    std::vector<uint8_t> columns(static_cast<size_t>(block)),
        work(static_cast<size_t>(stc_workspace_bytes(block, block)));
    std::printf("%s: %lld samples, path %d\n", argv[1], static_cast<long long>(n), path);
    std::printf("alpha  blocks  bits/change(q, exact)  cost(q)  cost(exact)  loss  worst_block  "
                "ns/element(q, exact)\n");
    for (double alpha : alphas) {
        const int64_t blocks = (n + block - 1) / block;
        double total_q = 0, total_x = 0, worst = 0, time_q = 0, time_x = 0;
        int64_t changes_q = 0, changes_x = 0, bits_all = 0, skipped = 0;
        for (int64_t b = 0; b < blocks; ++b) {
            const int64_t s = n * b / blocks, e = n * (b + 1) / blocks, len = e - s;
            const int64_t m = int64_t(alpha * double(len));
            for (int64_t k = 0; k < len; ++k) {
                const int64_t i = order[size_t(s + k)];
                cover[size_t(k)] = pixels[i / row_samples * stride + i % row_samples] & 1;
                cost[size_t(k)] = std::min(plus[size_t(i)], minus[size_t(i)]);
            }
            for (int64_t j = 0; j < m; ++j)
                message[size_t(j)] = uint8_t(gen() & 1);
            const int64_t w = stc_width(len, m);
            for (int64_t k = 0; k < w; ++k)
                columns[size_t(k)] = stc_column(w, k);
            double t0 = seconds();
            const double q = stc_embed_using(columns.data(), w, path, cover.data(), cost.data(),
                                             len, message.data(), m, stego.data(), work.data());
            double t1 = seconds();
            int64_t cq = 0;
            for (int64_t k = 0; k < len; ++k)
                cq += stego[size_t(k)] != cover[size_t(k)];
            const double x =
                stc_embed_exact_using(columns.data(), w, path != 0, cover.data(), cost.data(), len,
                                      message.data(), m, stego.data(), work.data());
            double t2 = seconds();
            time_q += t1 - t0;
            time_x += t2 - t1;
            if (q < 0 || x < 0) {
                ++skipped; // no finite solution: nothing to compare
                continue;
            }
            for (int64_t k = 0; k < len; ++k)
                changes_x += stego[size_t(k)] != cover[size_t(k)];
            changes_q += cq;
            bits_all += m;
            total_q += q;
            total_x += x;
            if (x > 0) worst = std::max(worst, q / x - 1);
        }
        std::printf("%.3f  %lld  %.3f %.3f  %.6g  %.6g  %+.4f%%  %+.4f%%  %.2f %.2f%s\n", alpha,
                    static_cast<long long>(blocks), double(bits_all) / double(changes_q),
                    double(bits_all) / double(changes_x), total_q, total_x,
                    100 * (total_q / total_x - 1), 100 * worst, 1e9 * time_q / double(n),
                    1e9 * time_x / double(n), skipped ? "  (blocks without solution skipped)" : "");
    }
    return 0;
}
