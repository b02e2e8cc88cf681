// Hiding with -m against hiding without it, on every plain carrier: the same
// low bits in every sample, each matched sample the nearest value of its range
// that holds them, nothing else changed, the payload extracted again; the
// coin's reproducibility under a fixed seed and its balance under the system's.
#include "base/harness.h"
#include "base/state.h"
#include "support/bmp_builder.h"
#include "support/bytes.h"
#include "support/capacity.h"
#include "support/cli.h"
#include "support/inprocess.h"
#include "support/reference_embed.h"
#include "support/voc_builder.h"
#include "support/wav_builder.h"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace nimbrook_test;

namespace
{

// A cover and where its carrier samples lie, in the order the carrier visits them.
struct cover {
    bytes file;
    std::vector<byte_span> spans; // sample bytes, in visiting order
    int32_t width = 1;            // bytes per sample
    int32_t density = 1;          // most bits per sample
    size_t bits_field = 0;        // 12-bit WAV: offset of the bits field rewritten as 16
};

enum class fill { random, low_end, high_end };

// Sets every sample of c to the lowest or highest value of its range.
void fill_samples(cover &c, fill f)
{
    if (f == fill::random) return;
    for (const byte_span &s : c.spans) {
        for (size_t i = 0; i + static_cast<size_t>(c.width) <= s.size; i += c.width) {
            uint8_t *p = c.file.data() + s.offset + i;
            if (c.width == 1) {
                p[0] = f == fill::low_end ? 0x00 : 0xFF;
            } else { // -32768 is 00 80, 32767 is FF 7F
                p[0] = f == fill::low_end ? 0x00 : 0xFF;
                p[1] = f == fill::low_end ? 0x80 : 0x7F;
            }
        }
    }
}

cover wav_cover(uint32_t bits, uint32_t channels, size_t sample_bytes, uint32_t seed)
{
    cover c;
    c.file = wav_base(bits, channels, random_bytes(sample_bytes, seed));
    c.spans = {{44, sample_bytes}};
    c.width = bits == 8 ? 1 : 2;
    c.density = bits == 8 ? 1 : 4;
    if (bits == 12) c.bits_field = 34;
    return c;
}

cover voc_cover(uint32_t seed)
{
    voc_builder v;
    v.sound(random_bytes(1500, seed)).continuation(random_bytes(2100, seed + 1)).terminator();
    cover c;
    c.file = v.file;
    for (const voc_span &s : v.sound_spans)
        c.spans.push_back({s.offset, s.size});
    return c;
}

cover bmp_cover(uint32_t bits, uint32_t seed)
{
    bmp_shape shape;
    shape.width = 37; // rows padded
    shape.height = 31;
    shape.bits = bits;
    if (bits == 8) shape.palette = bmp_palette::grey;
    shape.seed = seed;
    const bmp_file b = build_bmp(shape);
    cover c;
    c.file = b.data;
    for (size_t r = 0; r < b.rows; ++r)
        c.spans.push_back({b.pixel_offset + r * b.stride, b.row_bytes});
    c.density = 2;
    return c;
}

int64_t sample_total(const cover &c)
{
    int64_t n = 0;
    for (const byte_span &s : c.spans)
        n += static_cast<int64_t>(s.size) / c.width;
    return n;
}

// The samples as signed values of their range.
std::vector<int32_t> samples_of(const cover &c, const bytes &file)
{
    std::vector<int32_t> v;
    for (const byte_span &s : c.spans) {
        for (size_t i = 0; i + static_cast<size_t>(c.width) <= s.size; i += c.width) {
            const uint8_t *p = file.data() + s.offset + i;
            v.push_back(c.width == 1 ? p[0] : static_cast<int16_t>(p[0] | p[1] << 8));
        }
    }
    return v;
}

// The file with every sample byte (and a rewritten bits field) blanked.
bytes outside_samples(const cover &c, bytes file)
{
    for (const byte_span &s : c.spans)
        for (size_t i = 0; i < s.size / c.width * c.width; ++i)
            file[s.offset + i] = 0;
    if (c.bits_field != 0) file[c.bits_field] = 0;
    return file;
}

struct run_files {
    std::string media, payload, out;
};

run_files files_in(const std::string &dir)
{
    return {dir + "/media", dir + "/payload", dir + "/out"};
}

// Hides payload in a copy of media; returns the file after the hide.
bytes hide(const run_files &f, const bytes &media, const bytes &payload,
           std::vector<std::string> switches)
{
    write_file(f.media, media);
    write_file(f.payload, payload);
    switches.push_back(f.media);
    switches.push_back(f.payload);
    const inprocess_result r = run_in_process(switches);
    EXPECT_EQ(r.status, 0);
    return read_file(f.media);
}

bytes extract(const run_files &f, const bytes &media, std::vector<std::string> switches)
{
    write_file(f.media, media);
    switches.insert(switches.end(), {"-q", "-x", f.media, f.out});
    EXPECT_EQ(run_in_process(switches).status, 0);
    EXPECT_EQ(read_file(f.media), media) << "extraction changed the media";
    return read_file(f.out);
}

struct tie_count {
    long up = 0, down = 0;
};

// Checks every sample of the -m file against the plain hide and the cover;
// returns "" when all hold, else what broke at the first sample that did.
std::string check_samples(const std::vector<int32_t> &old, const std::vector<int32_t> &plain,
                          const std::vector<int32_t> &matched, const std::vector<int32_t> &carry,
                          int32_t low, int32_t high, tie_count &ties)
{
    for (size_t i = 0; i < old.size(); ++i) {
        const int32_t q = carry[i], c = old[i], m = matched[i];
        const int32_t mask = (1 << q) - 1;
        auto where = [&](const char *what) {
            return std::string(what) + " at sample " + std::to_string(i) + ": cover " +
                   std::to_string(c) + ", plain " + std::to_string(plain[i]) + ", matched " +
                   std::to_string(m) + ", q " + std::to_string(q);
        };
        if ((m & mask) != (plain[i] & mask)) return where("low bits differ");
        if ((m != c) != (plain[i] != c)) return where("not the same samples change");
        if (m < low || m > high) return where("out of range");
        // The nearest values of the range that end in the bits, by search.
        int32_t best = 1 << 20, below = 0, above = 0;
        for (int32_t v = c - 32; v <= c + 32; ++v)
            if (v >= low && v <= high && (v & mask) == (m & mask) && std::abs(v - c) < best)
                best = std::abs(v - c);
        for (int32_t v : {c - best, c + best})
            if (v >= low && v <= high && (v & mask) == (m & mask)) (v < c ? below : above)++;
        if (std::abs(m - c) != best) return where("not the nearest candidate");
        if (best != 0 && below + above == 2) (m > c ? ties.up : ties.down)++;
    }
    return "";
}

} // namespace

TEST(MatchProperty, SameBitsNearestValuesNothingElse)
{
    struct carrier_case {
        const char *name;
        cover base;
    };
    const carrier_case carriers[] = {
        {"WAV 8-bit mono", wav_cover(8, 1, 3001, 1)},
        {"WAV 8-bit stereo", wav_cover(8, 2, 2400, 2)},
        {"WAV 12-bit, rewritten as 16", wav_cover(12, 1, 3000, 3)},
        {"WAV 16-bit stereo", wav_cover(16, 2, 6000, 4)},
        {"VOC 8-bit, two blocks", voc_cover(5)},
        {"BMP 24-bit", bmp_cover(24, 6)},
        {"BMP 8-bit grey", bmp_cover(8, 7)},
    };
    const struct {
        const char *name;
        fill f;
    } fills[] = {
        {"random", fill::random}, {"all lowest", fill::low_end}, {"all highest", fill::high_end}};
    const double shares[] = {0.1, 0.3, 0.6, 1.0};
    const run_files f = files_in(temp_dir());
    for (const carrier_case &cc : carriers) {
        int32_t most_q = 0;
        for (const auto &fl : fills) {
            cover c = cc.base;
            fill_samples(c, fl.f);
            const int64_t n = sample_total(c);
            const int64_t capacity = exact_capacity(n, c.density);
            const int32_t low = c.width == 1 ? 0 : -32768, high = c.width == 1 ? 255 : 32767;
            for (double share : shares) {
                const int64_t length = static_cast<int64_t>(share * static_cast<double>(capacity));
                SCOPED_TRACE(std::string(cc.name) + ", " + fl.name + ", " + std::to_string(length) +
                             " bytes");
                const bytes payload = random_payload(static_cast<size_t>(length), 9);
                const bytes plain = hide(f, c.file, payload, {"-q"});
                const bytes matched = hide(f, c.file, payload, {"-q", "-m"});
                ASSERT_EQ(matched.size(), c.file.size());
                EXPECT_EQ(outside_samples(c, matched), outside_samples(c, plain));
                EXPECT_EQ(outside_samples(c, matched), outside_samples(c, c.file));
                const std::vector<int32_t> carry = reference_carry(n, length);
                for (int32_t q : carry)
                    most_q = std::max(most_q, q);
                tie_count ties;
                EXPECT_EQ(check_samples(samples_of(c, c.file), samples_of(c, plain),
                                        samples_of(c, matched), carry, low, high, ties),
                          "");
                // -m beside an extraction is accepted and changes nothing.
                EXPECT_EQ(extract(f, matched, {"-m"}), payload);
            }
        }
        EXPECT_EQ(most_q, cc.base.density) << cc.name << ": not every bit count was tried";
    }
}

TEST(MatchProperty, CoinIsReproducibleUnderATestSeedAndBalancedUnderTheSystems)
{
    // 120000 8-bit samples of values away from the range ends, filled to
    // capacity: every sample carries one bit, and about half of them a bit
    // they do not hold, which goes up or down by the coin.
    cover c = wav_cover(8, 1, 120000, 11);
    for (const byte_span &s : c.spans)
        for (size_t i = 0; i < s.size; ++i)
            c.file[s.offset + i] = static_cast<uint8_t>(2 + c.file[s.offset + i] % 252);
    const int64_t n = sample_total(c);
    const int64_t length = exact_capacity(n, 1);
    const bytes payload = random_payload(static_cast<size_t>(length), 12);
    const run_files f = files_in(temp_dir());

    auto seeded = [&](uint64_t seed) {
        nimbrook::random_test_seeded = 1;
        nimbrook::random_test_seed = seed;
        const bytes out = hide(f, c.file, payload, {"-q", "-m"});
        nimbrook::random_test_seeded = 0;
        return out;
    };
    const bytes a = seeded(42);
    EXPECT_EQ(seeded(42), a);
    EXPECT_NE(seeded(43), a);

    const bytes first = hide(f, c.file, payload, {"-q", "-m"});
    const bytes second = hide(f, c.file, payload, {"-q", "/M"});
    EXPECT_NE(first, second) << "two runs with the system's seed gave the same file";
    const std::vector<int32_t> carry = reference_carry(n, length);
    const bytes plain = hide(f, c.file, payload, {"-q"});
    for (const bytes &m : {first, second}) {
        tie_count ties;
        ASSERT_EQ(check_samples(samples_of(c, c.file), samples_of(c, plain), samples_of(c, m),
                                carry, 0, 255, ties),
                  "");
        const double total = static_cast<double>(ties.up + ties.down);
        ASSERT_GT(total, 0.4 * static_cast<double>(n));
        // A fair coin: within five standard deviations of half.
        EXPECT_LT(std::abs(static_cast<double>(ties.up) - total / 2), 5 * std::sqrt(total) / 2)
            << ties.up << " up, " << ties.down << " down";
        EXPECT_EQ(extract(f, m, {}), payload);
    }
}

TEST(MatchProperty, ColourMappedBitmapsAndInfoIgnoreIt)
{
    bmp_shape shape;
    shape.bits = 8;
    shape.palette = bmp_palette::colour;
    shape.width = 20;
    shape.height = 12;
    const bytes picture = build_bmp(shape).data;
    const run_files f = files_in(temp_dir());
    const bytes payload = random_payload(10, 3);
    EXPECT_EQ(hide(f, picture, payload, {"-q", "-m"}), hide(f, picture, payload, {"-q"}));

    write_file(f.media, picture);
    const inprocess_result plain = run_in_process({"-i", f.media}, true);
    const inprocess_result matched = run_in_process({"-m", "-i", f.media}, true);
    EXPECT_EQ(matched.status, 0);
    EXPECT_EQ(matched.err, plain.err);
}
