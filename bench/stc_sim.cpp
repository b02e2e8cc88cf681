// Writes the stego bitmap the syndrome-trellis coder makes with the engine's
// costs, so that detectors can compare the real coder with simulated embedding
// and with the program's own output. Not the -p layout: the samples are visited
// in an order drawn from SEED and the message bits are random.
//
//   nimbrook_stc_sim COVER.bmp STEGO.bmp ALPHA [MODE [SEED [PASSES [HEIGHT]]]]
//   nimbrook_stc_sim --check
//   nimbrook_stc_sim --rate ALPHA HEIGHT[:DRAW] ...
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
//
// HEIGHT (default 7) is the code's constraint height: 7 is the engine's coder,
// any other height in 2 .. 16 the exact coder of this file (below), whose work
// per element doubles with each row. --check tests that coder against brute
// force on small blocks and against the engine's exact walk at height 7;
// --rate prints bits per change and time per element with equal costs for each
// height given (HEIGHT alone: the engine's table at 7, the chosen draw of the
// columns otherwise; HEIGHT:DRAW this file's coder with that draw).
#include "bench_bitmap.h"
#include "engine/cost.h"
#include "engine/stc.h"

#include <algorithm>
#include <chrono>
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

// ---- a syndrome-trellis coder of any height ------------------------------------
//
// The engine's coder has 7 rows. This one takes 2 .. 16 rows, with the same
// stretch structure (message bit j owns the elements floor(j n / m) ..
// floor((j+1) n / m) - 1, width w = ceil(n / m)) and h-bit columns whose top and
// bottom bits are set, the others drawn from a fixed hash of (h, draw, w, k).
// An exact Viterbi walk over the 2^h states on the flips with float costs; a
// tie keeps the cover's parity, a wet element (infinite cost) never flips.
// Plain scalar code: slow, but exact, and the same walk at every height.

std::vector<uint32_t> tall_columns(int32_t h, int64_t width, uint64_t draw)
{
    std::vector<uint32_t> c(static_cast<size_t>(width));
    const uint32_t mask = (1u << h) - 1;
    for (int64_t k = 0; k < width; ++k)
        c[size_t(k)] = (uint32_t(mix64((uint64_t(h) << 56) ^ (draw << 48) ^
                                       (uint64_t(width) << 32) ^ uint64_t(k)) >>
                                 32) &
                        mask) |
                       1u | (1u << (h - 1));
    return c;
}

// The syndrome of y: m bits, one per byte.
void tall_extract(const std::vector<uint32_t> &col, const uint8_t *y, int64_t n, int64_t m,
                  uint8_t *message)
{
    uint32_t rows = 0;
    for (int64_t j = 0; j < m; ++j) {
        for (int64_t i = j * n / m, e = (j + 1) * n / m; i < e; ++i)
            if (y[i]) rows ^= col[size_t(i - j * n / m)];
        message[j] = uint8_t(rows & 1);
        rows >>= 1;
    }
}

// Writes the stego parities of least total cost whose syndrome under col (h
// rows, col.size() >= ceil(n / m)) is message; returns that cost, or -1 (stego
// = cover) when every solution flips a wet element.
double tall_embed(int32_t h, const std::vector<uint32_t> &col, const uint8_t *cover,
                  const float *cost, int64_t n, const uint8_t *message, int64_t m, uint8_t *stego)
{
    std::memcpy(stego, cover, size_t(n));
    if (m == 0) return 0;
    const uint32_t states = 1u << h, half = states / 2;
    const int64_t words = (states + 63) / 64;
    // the flips must produce target = message XOR syndrome(cover)
    std::vector<uint8_t> target(static_cast<size_t>(m));
    tall_extract(col, cover, n, m, target.data());
    for (int64_t j = 0; j < m; ++j)
        target[size_t(j)] ^= message[j];
    std::vector<uint64_t> flipped(size_t(n * words), 0); // one decision bit per state and element
    std::vector<float> a(states, INFINITY);
    a[0] = 0;
    for (int64_t j = 0; j < m; ++j) {
        const int64_t first = j * n / m, end = (j + 1) * n / m;
        for (int64_t i = first; i < end; ++i) {
            const float q = cost[i];
            if (!(q < INFINITY)) continue; // wet: keeps its parity
            const uint32_t c = col[size_t(i - first)];
            uint64_t *d = &flipped[size_t(i * words)];
            // every column has its top bit set, so s < half pairs with s ^ c >= half
            for (uint32_t s = 0; s < half; ++s) {
                const uint32_t t = s ^ c;
                const float as = a[s], at = a[t], via_t = at + q, via_s = as + q;
                const bool fs = via_t < as, ft = via_s < at;
                a[s] = fs ? via_t : as;
                a[t] = ft ? via_s : at;
                d[s >> 6] |= uint64_t(fs) << (s & 63);
                d[t >> 6] |= uint64_t(ft) << (t & 63);
            }
        }
        // row j closes: the states whose low bit is target[j] survive, shifted
        // down; the least is subtracted to keep the floats small
        const uint32_t tb = target[size_t(j)];
        float least = INFINITY;
        for (uint32_t s = 0; s < half; ++s) {
            a[s] = a[2 * s | tb];
            least = std::min(least, a[s]);
        }
        for (uint32_t s = half; s < states; ++s)
            a[s] = INFINITY;
        if (least == INFINITY) return -1;
        for (uint32_t s = 0; s < half; ++s)
            a[s] -= least;
    }
    // rows at or past m do not exist: any final state will do
    uint32_t s = 0;
    for (uint32_t k = 1; k < states; ++k)
        if (a[k] < a[s]) s = k;
    double total = 0;
    for (int64_t j = m - 1; j >= 0; --j) {
        s = ((s << 1) | target[size_t(j)]) & (states - 1);
        const int64_t first = j * n / m;
        for (int64_t i = (j + 1) * n / m - 1; i >= first; --i)
            if (flipped[size_t(i * words + (s >> 6))] >> (s & 63) & 1) {
                stego[i] ^= 1;
                s ^= col[size_t(i - first)];
                total += cost[i];
            }
    }
    if (s != 0) fail("the way back does not end in the empty state");
    return total;
}

// The draw of columns taken for height h and width w: the best of draws 0 .. 11
// by bits per change with equal costs (--rate 0.1078 and 0.2078, the widths 10
// and 5 of the detection runs' blocks), draw 0 for other widths.
uint64_t chosen_draw(int32_t h, int64_t w)
{
    struct choice {
        int32_t h;
        int64_t w;
        uint64_t draw;
    };
    static const choice table[] = {{8, 10, 1}, {9, 10, 2}, {10, 10, 6}, {12, 10, 3},
                                   {8, 5, 9},  {9, 5, 11}, {10, 5, 3},  {12, 5, 6}};
    for (const choice &c : table)
        if (c.h == h && c.w == w) return c.draw;
    return 0;
}

// The coder of height h: with draw < 0 the engine's for h = 7 and this file's
// with the chosen draw otherwise; with draw >= 0 this file's with that draw.
double embed_block(int32_t h, int64_t draw, const uint8_t *cover, const float *cost, int64_t n,
                   const uint8_t *message, int64_t m, uint8_t *stego, std::vector<uint8_t> &work)
{
    if (h == stc_height && draw < 0) {
        work.resize(size_t(stc_workspace_bytes(n, m)));
        return stc_embed(cover, cost, n, message, m, stego, work.data());
    }
    const int64_t w = stc_width(n, m);
    return tall_embed(h, tall_columns(h, w, draw < 0 ? chosen_draw(h, w) : uint64_t(draw)), cover,
                      cost, n, message, m, stego);
}

// Brute force on small blocks (every flip pattern), the engine's exact walk on
// larger ones with the engine's columns, and the syndrome of every answer.
int self_check()
{
    std::mt19937_64 gen(17);
    int failures = 0;
    const int32_t heights[] = {2, 3, 5, 7, 8, 10, 12};
    for (int32_t h : heights)
        for (int trial = 0; trial < 40; ++trial) {
            const int64_t n = 4 + int64_t(gen() % 13), m = 1 + int64_t(gen() % uint64_t(n));
            std::vector<uint8_t> x(n), msg(m), y(n), got(m), tmp(n), syn(m);
            std::vector<float> cost(n);
            for (int64_t i = 0; i < n; ++i) {
                x[i] = uint8_t(gen() & 1);
                // small integers make ties; a few wet elements, sometimes too many
                const uint64_t r = gen() % 10;
                cost[i] = r < (trial % 4 == 3 ? 6 : 1) ? INFINITY : float(gen() % 4) + 0.25f;
            }
            for (auto &b : msg)
                b = uint8_t(gen() & 1);
            const auto col = tall_columns(h, stc_width(n, m), uint64_t(trial % 3));
            double best = -1;
            for (uint64_t f = 0; f < (uint64_t(1) << n); ++f) {
                double c = 0;
                for (int64_t i = 0; i < n; ++i) {
                    tmp[i] = uint8_t(x[i] ^ (f >> i & 1));
                    if (f >> i & 1) c += cost[i];
                }
                if (std::isinf(c) || (best >= 0 && c >= best)) continue;
                tall_extract(col, tmp.data(), n, m, syn.data());
                if (syn == msg) best = c;
            }
            const double c = tall_embed(h, col, x.data(), cost.data(), n, msg.data(), m, y.data());
            tall_extract(col, y.data(), n, m, got.data());
            const bool ok = (best < 0 && c < 0 && y == x) ||
                            (best >= 0 && std::fabs(c - best) < 1e-4 && got == msg);
            if (!ok) {
                std::fprintf(stderr, "h %d n %lld m %lld: brute force %g, coder %g%s\n", h,
                             static_cast<long long>(n), static_cast<long long>(m), best, c,
                             got == msg ? "" : ", wrong syndrome");
                ++failures;
            }
        }
    // height 7 with the engine's columns against the engine's exact walk
    for (int trial = 0; trial < 20; ++trial) {
        const int64_t n = 3000, m = 1 + int64_t(gen() % 1500);
        const int64_t w = stc_width(n, m);
        std::vector<uint32_t> col(static_cast<size_t>(w));
        for (int64_t k = 0; k < w; ++k)
            col[size_t(k)] = stc_column(w, k);
        std::vector<uint8_t> x(n), msg(m), y(n), z(n), got(m);
        std::vector<float> cost(n);
        std::uniform_real_distribution<float> u(0.01f, 10.0f);
        for (int64_t i = 0; i < n; ++i) {
            x[i] = uint8_t(gen() & 1);
            cost[i] = gen() % 50 == 0 ? INFINITY : u(gen);
        }
        for (auto &b : msg)
            b = uint8_t(gen() & 1);
        std::vector<uint8_t> work(size_t(stc_workspace_bytes(n, m)));
        std::vector<uint8_t> cols8(col.begin(), col.end());
        const double mine = tall_embed(7, col, x.data(), cost.data(), n, msg.data(), m, y.data());
        const double theirs = stc_embed_exact_using(cols8.data(), w, 0, x.data(), cost.data(), n,
                                                    msg.data(), m, z.data(), work.data());
        tall_extract(col, y.data(), n, m, got.data());
        if ((mine < 0) != (theirs < 0) || std::fabs(mine - theirs) > 1e-3 * (1 + theirs) ||
            (mine >= 0 && got != msg)) {
            std::fprintf(stderr, "height 7, m %lld: this coder %g, the engine's %g\n",
                         static_cast<long long>(m), mine, theirs);
            ++failures;
        }
    }
    std::fprintf(stderr, "%s\n", failures ? "self-check FAILED" : "self-check passed");
    return failures ? 1 : 0;
}

// Equal costs, random covers and messages: payload bits per change and the time
// per element of each height, blocks of 2^15 elements.
int rate_table(double alpha, int32_t argc, char **argv)
{
    const int64_t n = int64_t(1) << 15, m = int64_t(alpha * double(n)), blocks = 8;
    std::printf("| height | draw | bits per change | ns per element |\n|---|---|---|---|\n");
    for (int32_t a = 0; a < argc; ++a) {
        // HEIGHT or HEIGHT:DRAW; 7 alone is the engine's coder
        const int32_t h = std::atoi(argv[a]);
        const char *colon = std::strchr(argv[a], ':');
        const int64_t draw = colon ? std::atoll(colon + 1) : -1;
        if (h < 2 || h > 16) fail("heights lie in 2 .. 16");
        std::mt19937_64 gen(2026); // the same covers and messages for every height and draw
        std::vector<uint8_t> x(n), y(n), msg(m), work;
        std::vector<float> cost(n, 1.0f);
        int64_t changes = 0;
        double seconds = 0;
        for (int64_t b = 0; b < blocks; ++b) {
            for (auto &v : x)
                v = uint8_t(gen() & 1);
            for (auto &v : msg)
                v = uint8_t(gen() & 1);
            const auto t0 = std::chrono::steady_clock::now();
            embed_block(h, draw, x.data(), cost.data(), n, msg.data(), m, y.data(), work);
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            for (int64_t i = 0; i < n; ++i)
                changes += x[i] != y[i];
        }
        std::printf("| %d | %s | %.3f | %.1f |\n", h,
                    h == stc_height && draw < 0 ? "engine"
                    : draw < 0                  ? "chosen"
                                                : std::to_string(draw).c_str(),
                    double(m * blocks) / double(changes), 1e9 * seconds / double(n * blocks));
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--check") == 0) return self_check();
    if (argc >= 4 && std::strcmp(argv[1], "--rate") == 0)
        return rate_table(std::atof(argv[2]), argc - 3, argv + 3);
    if (argc < 4)
        fail("usage: COVER.bmp STEGO.bmp ALPHA [equal|adaptive|steered|channels] [SEED [PASSES "
             "[HEIGHT]]]");
    const double alpha = std::atof(argv[3]);
    const std::string mode = argc > 4 ? argv[4] : "adaptive";
    const uint64_t seed = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 1;
    const int32_t steered_passes = argc > 6 ? std::atoi(argv[6]) : 4;
    if (steered_passes < 1 || steered_passes > 64) fail("PASSES must lie in 1 .. 64");
    const int32_t code_height = argc > 7 ? std::atoi(argv[7]) : stc_height;
    if (code_height < 2 || code_height > 16) fail("HEIGHT must lie in 2 .. 16");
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
    std::vector<uint8_t> work;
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
            double c = embed_block(code_height, -1, cover.data(), cost.data(), len, message.data(),
                                   m, stego.data(), work);
            if (c < 0) {
                // too many wet samples: they become dear instead, changed only where
                // nothing else can carry the bits
                float most = 1;
                for (float v : cost)
                    if (!std::isinf(v) && v > most) most = v;
                for (float &v : cost)
                    if (std::isinf(v)) v = most * 1000;
                c = embed_block(code_height, -1, cover.data(), cost.data(), len, message.data(), m,
                                stego.data(), work);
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
