// Helpers of the VOC and BMP command-line tests.
#include "support/voc_bmp_support.h"

#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace nimbrook_test
{

// Predicts how much a carrier can hold and drives the program through hides and extractions to
// compare. The capacity functions build on the prefix size, which steps up with the payload length
// at one sample a bit. The round trip writes its files, hides in place, checks the changed bits
// against the mask, then extracts and compares.
int64_t vb_prefix_bits(int64_t length)
{
    if (length < 64) return 8;
    if (length < 41024) return 16;
    if (length < 1089600) return 24;
    return 32;
}

int64_t vb_capacity(int64_t samples, int32_t density, int64_t reserved)
{
    // Turns negative when reserved exceeds samples by enough, as with 0 samples and 8 reserved at
    // density 8, so callers must expect values below 0.
    const int64_t n = (samples - reserved) * density / 8;
    return n > 268435455 ? 268435455 : n;
}

int64_t vb_info_capacity(int64_t samples, int32_t density)
{
    // Sizes the prefix from the whole carrier, so the result can fall below the largest payload:
    // 512 samples at density 1 give 64, hence 16 prefix samples and 62 bytes, though 63 fit.
    const int64_t n = vb_capacity(samples, density, vb_prefix_bits(samples * density / 8));
    return n < 0 ? 0 : n;
}

int64_t vb_largest_payload(int64_t samples, int32_t density)
{
    // Starts from the shortest prefix, the upper bound, and walks down until a length fits beside
    // its own prefix. For 520 samples at density 1, 64 fails with room for 63, and 63 passes.
    for (int64_t l = vb_capacity(samples, density, 8); l > 0; --l)
        if (l <= vb_capacity(samples, density, vb_prefix_bits(l))) return l;
    return 0;
}

std::string vb_capacity_line(int64_t count, const std::string &path)
{
    return "You may hide up to " + std::to_string(count) + " bytes in <" + path + ">.\n";
}

std::string vb_put(const std::string &name, const bytes &data)
{
    const std::string path = temp_dir() + "/" + name;
    write_file(path, data);
    return path;
}

run_result vb_run(const std::string &media_path, const std::vector<std::string> &args,
                  const run_options &options)
{
    std::vector<std::string> a;
    // Only an argument that is exactly "@" is replaced; one that merely contains it passes
    // unchanged.
    for (const std::string &s : args)
        a.push_back(s == "@" ? media_path : s);
    return run_nimbrook(a, options);
}

std::string vb_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        // A single quote can't stand inside single quotes, so the string is closed, an escaped
        // quote added and the string reopened: it's becomes 'it'\''s'.
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

int vb_shell(const std::string &command)
{
    // With pipefail a failing program shows in the status even when the cat after it succeeds.
    const std::string line = "bash -c " + vb_quote("set -o pipefail; " + command);
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<size_t> vb_changes_outside(const bytes &before, const bytes &after, const bytes &mask)
{
    std::vector<size_t> out;
    if (before.size() != after.size()) return {SIZE_MAX};
    // The mask must be at least as long as before; its set bits may change. With mask 0x01, 0x10
    // to 0x11 passes but 0x10 to 0x12 is listed.
    for (size_t i = 0; i < before.size(); ++i)
        if (((before[i] ^ after[i]) & ~mask[i]) != 0) out.push_back(i);
    return out;
}

// A file name made of name: no directory separators.
static std::string file_name(std::string name)
{
    for (char &c : name)
        if (c == '/') c = '_';
    return name;
}

void vb_round_trip(const std::string &name, const bytes &media, const bytes &mask,
                   const bytes &payload, bool pipes)
{
    SCOPED_TRACE(name + ", payload " + std::to_string(payload.size()) +
                 (pipes ? " bytes, pipes" : " bytes, files"));
    const std::string dir = temp_dir();
    const std::string m = dir + "/" + file_name(name);
    const std::string p = dir + "/payload.bin";
    const std::string out = dir + "/extracted.bin";
    write_file(m, media);
    write_file(p, payload);
    const std::string bin = vb_quote(NIMBROOK_BIN);
    if (pipes) {
        ASSERT_EQ(vb_shell("cat " + vb_quote(p) + " | " + bin + " -q " + vb_quote(m)), 0);
    } else {
        const run_result r = run_nimbrook({"-q", m, p});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    // The hide rewrote m in place, so media still holds the original bytes to compare with.
    const bytes after = read_file(m);
    EXPECT_EQ(vb_changes_outside(media, after, mask), std::vector<size_t>{});
    if (pipes) {
        ASSERT_EQ(vb_shell(bin + " -q -x " + vb_quote(m) + " | cat > " + vb_quote(out)), 0);
    } else {
        const run_result r = run_nimbrook({"-q", "-x", m, out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(read_file(out) == payload);
}

void vb_over_capacity(const std::string &name, const bytes &media, int64_t largest)
{
    SCOPED_TRACE(name + ": one byte over " + std::to_string(largest));
    const std::string m = vb_put(file_name(name), media);
    const std::string p = vb_put("payload.bin", random_bytes(static_cast<size_t>(largest + 1), 7));
    const run_result r = run_nimbrook({"-q", m, p});
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, vb_capacity_message);
    // A refused hide must leave the media file exactly as it was.
    EXPECT_TRUE(read_file(m) == media);
}

} // namespace nimbrook_test
