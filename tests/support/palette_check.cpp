// Round trip and file checks for the colour-mapped bitmap tests.
#include "support/palette_check.h"

#include "base/state.h"
#include "engine/spread.h"
#include "engine/stream.h"
#include "support/cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace nimbrook_test
{

// Compares whole strings, so a switch is found only when given as its own argument.
static bool has(const std::vector<std::string> &opts, const char *s)
{
    return std::find(opts.begin(), opts.end(), s) != opts.end();
}

// Little-endian read without a range check; the caller has already compared the file sizes.
// Widening each byte first keeps the shift by 24 out of signed arithmetic.
static uint32_t u32_at(const bytes &d, size_t at)
{
    return uint32_t{d[at]} | uint32_t{d[at + 1]} << 8 | uint32_t{d[at + 2]} << 16 |
           uint32_t{d[at + 3]} << 24;
}

// The ASSERT macros return from this function at the first failure, which is why it must return
// void and why later steps can rely on earlier ones. The calling test itself goes on after such a
// return.
void hide_extract_check(const palette_bmp &f, const bytes &payload,
                        const std::vector<std::string> &opts, const round_trip &how)
{
    const std::string dir = temp_dir();
    const std::string media = dir + "/m.bmp", secret = dir + "/s.bin", out = dir + "/o.bin";
    write_file(media, f.data);
    write_file(secret, payload);
    std::vector<std::string> args = opts;
    // The program hides in the media file itself, so the original bytes remain only in f.data and
    // the result is read back from the same path.
    args.push_back(media);
    args.push_back(secret);
    const run_result hide = run_nimbrook(args);
    ASSERT_EQ(hide.status, exit_ok) << hide.err;
    const run_result extract = run_nimbrook({"-x", media, out});
    ASSERT_EQ(extract.status, exit_ok) << extract.err;
    EXPECT_TRUE(read_file(out) == payload) << "extracted payload differs";

    const bytes after = read_file(media);
    // Every index below is taken from the original layout, so equal sizes come first.
    ASSERT_EQ(after.size(), f.data.size());
    const bool no_unused = has(opts, "-nu");
    // The 12-byte header has no count fields to write.
    const bool counts_written = f.header_size != 12 && !no_unused;

    // Only the carrier structures change.
    std::vector<bool> allowed(after.size(), false);
    const size_t table_end = f.table_pos + f.entries * f.entry_bytes;
    for (size_t i = f.table_pos; i < table_end; ++i)
        allowed[i] = true;
    if (counts_written)
        for (size_t i = 46; i < 54; ++i)
            allowed[i] = true;
    for (size_t r = 0; r < f.rows; ++r)
        for (size_t i = 0; i < f.row_bytes; ++i)
            allowed[f.pixel_pos + r * f.stride + i] = true;
    for (size_t i = 0; i < after.size(); ++i)
        ASSERT_TRUE(allowed[i] || after[i] == f.data[i]) << "byte " << i << " changed";

    if (f.entry_bytes == 4) {
        // Holds for entries no pixel shows as well, whatever fourth byte the builder put there.
        for (size_t e = 0; e < f.entries; ++e)
            ASSERT_EQ(after[f.table_pos + e * 4 + 3], 0) << "fourth byte of entry " << e;
    }

    const bytes before_px = pixels_of(f, f.data);
    const bytes after_px = pixels_of(f, after);
    const size_t highest =
        before_px.empty() ? 0 : *std::max_element(before_px.begin(), before_px.end());
    if (counts_written) {
        const uint32_t used = u32_at(after, 46);
        EXPECT_EQ(u32_at(after, 50), used);
        // The count must cover each index shown before hiding: a highest index of 199 needs at
        // least 200.
        EXPECT_GE(used, highest + 1);
        EXPECT_LE(used, f.entries);
    }

    const std::vector<int8_t> pattern =
        carried_pattern(payload, static_cast<int64_t>(before_px.size()));
    // Indexed by the pixel's original entry; -1 means no pixel of that entry has moved yet.
    int32_t partner[256];
    std::fill(std::begin(partner), std::end(partner), -1);
    for (size_t i = 0; i < before_px.size(); ++i) {
        const uint8_t was = before_px[i], now = after_px[i];
        if (pattern[i] < 0) {
            ASSERT_EQ(now, was) << "pixel " << i << " carries no bit but changed";
            continue;
        }
        // Comes before the parity test, because an index past the table would make red_of read
        // pixel bytes as a colour.
        ASSERT_LT(now, f.entries) << "pixel " << i;
        ASSERT_EQ(red_of(f, after, now) & 1, pattern[i]) << "pixel " << i;
        if (now == was) continue;
        // The first move settles the partner. If one pixel of entry 5 turns into 9, each later
        // pixel of entry 5 that changes must turn into 9 too.
        if (partner[was] < 0) partner[was] = now;
        ASSERT_EQ(partner[was], now) << "entry " << int{was} << " has two partners";
        // Parities are taken from the table after hiding, which is the one an extraction sees. The
        // cast to int prints the entry as a number, not a character.
        ASSERT_NE(red_of(f, after, was) & 1, red_of(f, after, now) & 1) << "entry " << int{was};
    }

    if (has(opts, "-nc")) {
        std::vector<bool> shown(256, false);
        for (uint8_t p : before_px)
            shown[p] = true;
        for (size_t e = 0; e < f.entries; ++e) {
            // Entries no pixel showed may take any colour, so only those seen in the original
            // pixels are held to the limits.
            if (!shown[e]) continue;
            const size_t at = f.table_pos + e * f.entry_bytes;
            ASSERT_EQ(after[at], f.data[at]) << "blue of entry " << e;
            ASSERT_EQ(after[at + 1], f.data[at + 1]) << "green of entry " << e;
            // The bytes are promoted to int, so a drop counts like a rise: red 17 may end anywhere
            // from 15 to 19.
            ASSERT_LE(std::abs(after[at + 2] - f.data[at + 2]), 2) << "red of entry " << e;
        }
    }

    // Silently skipped where ImageMagick is not installed, so the tests do not depend on it.
    if (how.check_with_identify && have_imagemagick()) {
        EXPECT_EQ(run_shell("identify " + shell_quote(media) + " >/dev/null 2>&1"), 0)
            << "ImageMagick cannot read the result";
    }
}

// Replays the bit stream for this payload without a bitmap. It resets the global engine state
// before and after, so it is called here only once the program runs are over.
std::vector<int8_t> carried_pattern(const bytes &payload, int64_t pixel_count)
{
    using namespace nimbrook;
    reset_state();
    FILE *f = std::tmpfile();
    if (f == nullptr) throw std::runtime_error("tmpfile");
    // An empty vector may have a null data pointer, so nothing is written for it.
    if (!payload.empty()) std::fwrite(payload.data(), 1, payload.size(), f);
    std::fflush(f);
    payload_file = f;
    stored_length = static_cast<int64_t>(payload.size());
    payload_remaining = stored_length;
    sample_count = pixel_count;
    // One bit per sample, matching take_bits(1) in the loop.
    density = 1;
    byte_source = prefix_source;
    // One bit per pixel until the last prefix byte's eight pixels are done,
    // then one bit wherever the spreader says so.
    std::vector<int8_t> pattern(static_cast<size_t>(pixel_count), -1);
    int32_t prefix_left_pixels = 8;
    for (int64_t i = 0; i < pixel_count; ++i) {
        // The spreader is left untouched until the prefix is through; stepping it earlier would
        // shift the choice of all later pixels.
        if (prefix_left_pixels != 0 || spread_next() != 0)
            pattern[static_cast<size_t>(i)] = static_cast<int8_t>(take_bits(1));
        // Stays at 8 until prefix_done is set, so a longer prefix simply delays the countdown.
        if (prefix_left_pixels != 0 && prefix_done != 0) --prefix_left_pixels;
    }
    std::fclose(f);
    reset_state();
    return pattern;
}

} // namespace nimbrook_test
