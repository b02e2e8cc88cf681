// Checked round trips and over-capacity runs.
#include "support/checks.h"

#include "base/console.h"
#include "support/cli.h"

#include <cstdint>
#include <gtest/gtest.h>

namespace nimbrook_test
{

// Runs the program on media files in temporary directories and judges what it left behind, byte by
// byte. A round trip hides the payload in place, uses changes_outside to compare the media before
// and after, then extracts from that same changed file, so hiding has to come first. The
// over-capacity run expects a refusal that leaves the file as it was.
std::vector<size_t> changes_outside(const bytes &before, const bytes &after, const bytes &mask)
{
    std::vector<size_t> out;
    if (before.size() != after.size()) return {SIZE_MAX};
    // XOR leaves the bits that changed and ~mask keeps those that had to stay. With mask 1, going
    // from 0x10 to 0x11 passes, while 0x10 to 0x12 lists the offset. mask needs an entry for each
    // byte of before.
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

void check_round_trip(const std::string &name, const bytes &media, const bytes &mask,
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
    const std::string bin = shell_quote(NIMBROOK_BIN);
    if (pipes) {
        // ASSERT leaves the function on failure, since extraction tells nothing when hiding did
        // not succeed.
        ASSERT_EQ(run_shell("cat " + shell_quote(p) + " | " + bin + " -q " + shell_quote(m)), 0);
    } else {
        const run_result r = run_nimbrook({"-q", m, p});
        ASSERT_EQ(r.status, exit_ok) << r.err;
        EXPECT_EQ(r.err, "");
    }
    const bytes after = read_file(m);
    EXPECT_EQ(changes_outside(media, after, mask), std::vector<size_t>{});
    if (pipes) {
        ASSERT_EQ(run_shell(bin + " -q -x " + shell_quote(m) + " | cat > " + shell_quote(out)), 0);
    } else {
        const run_result r = run_nimbrook({"-q", "-x", m, out});
        ASSERT_EQ(r.status, exit_ok) << r.err;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(read_file(out) == payload);
}

void check_over_capacity(const std::string &name, const bytes &media, int64_t largest)
{
    SCOPED_TRACE(name + ": one byte over " + std::to_string(largest));
    const std::string m = put_temp(file_name(name), media);
    const std::string p =
        put_temp("payload.bin", random_bytes(static_cast<size_t>(largest + 1), 7));
    const run_result r = run_nimbrook({"-q", m, p});
    EXPECT_EQ(r.status, nimbrook::exit_capacity);
    EXPECT_EQ(r.err, capacity_message);
    EXPECT_TRUE(read_file(m) == media);
}

} // namespace nimbrook_test
