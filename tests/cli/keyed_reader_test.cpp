// The program and an outside reader and writer of the keyed layout of -p,
// written in Python from docs/format.md alone (tests/tools/keyed_reader.py),
// open each other's files.
#include "base/console.h"
#include "formats/png.h"
#include "front/seal.h"
#include "support/bmp_builder.h"
#include "support/capacity.h"
#include "support/carrier_kinds.h"
#include "support/cli.h"
#include "support/wav_builder.h"

#include <gtest/gtest.h>

using nimbrook::exit_no_hidden_data;
using nimbrook::exit_ok;

namespace
{

using namespace nimbrook_test;

// Must hold the same words as the command line built in run_reader, or neither side could open the
// other's files.
const std::string passphrase = "NIMBROOK_PASSPHRASE=two readers";

// Returns the exit status, 0 for success. The last path is read when hiding and written when
// extracting. The reader's own messages are thrown away, so a failure shows up as a status alone.
int run_reader(const std::string &what, const std::string &media, const std::string &payload)
{
    const std::string reader = std::string(NIMBROOK_SOURCE_DIR) + "/tests/tools/keyed_reader.py";
    return run_shell("NIMBROOK_PASSPHRASE='two readers' /usr/bin/python3 " + shell_quote(reader) +
                     " " + what + " " + shell_quote(media) + " " + shell_quote(payload) +
                     " 2>/dev/null");
}

// Each carrier goes both ways: the program hides and the script extracts, then the script hides in
// a fresh copy and the program extracts. An error made alike in the program's writer and reader
// would cancel out within the program, but not here.
TEST(KeyedReader, OpensTheProgramsFilesAndTheProgramOpensItsOwn)
{
    if (!nimbrook::seal_available()) GTEST_SKIP() << "built without libsodium (libsodium-dev)";
    if (!have_keyed_reader()) GTEST_SKIP() << "no /usr/bin/python3 with nacl (python3-nacl)";
    bmp_layout colour;
    colour.width = 90;
    colour.height = 70;
    bmp_layout grey = colour;
    grey.bits = 8;
    bmp_layout mapped = grey;
    mapped.colours = 61; // one left without a near colour takes a copy of itself
    // an odd count of colours in a short table that has room for no copy
    bmp_layout full = mapped;
    full.header = 12;
    full.colours = full.table_entries = 7;
    struct carrier {
        const char *name;
        media_case media;
    };
    std::vector<carrier> cases = {
        {"24-bit bitmap", make_bmp(colour, 81)},
        {"grey bitmap", make_bmp(grey, 82)},
        {"colour-mapped bitmap", make_bmp(mapped, 86)},
        {"colour-mapped bitmap, full short table", make_bmp(full, 87)},
        {"16-bit stereo WAV", make_wav(16, 2, {40000, 20002}, 83)},
        {"8-bit WAV", make_wav(8, 1, {30000}, 84)},
    };
    // A build without PNG support cannot read this carrier, so it joins the list only when it can
    // be used.
    if (nimbrook::png_available())
        cases.push_back({"colour-mapped PNG picture", make_png(3, 8, 80, 60, 88)});
    run_options env;
    env.env = {passphrase};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = temp_dir();
        // The room under -p, of which a third is filled; a room of 1000 bytes would give a payload
        // of 333.
        const int64_t room = keyed_capacity(c.media.samples);
        const bytes payload = random_payload(static_cast<size_t>(room / 3), 85);
        const std::string in = put_file(dir, "in", payload);

        const std::string ours = put_file(dir, "ours", c.media.file);
        ASSERT_EQ(run_nimbrook({"-pq", ours, in}, env).status, exit_ok);
        EXPECT_EQ(run_reader("extract", ours, dir + "/py_out"), 0);
        EXPECT_TRUE(read_file(dir + "/py_out") == payload);

        // Starts again from the untouched carrier, so the payload found later can only have come
        // from the script.
        const std::string theirs = put_file(dir, "theirs", c.media.file);
        ASSERT_EQ(run_reader("hide", theirs, in), 0);
        // Guards against a script that reports success without writing anything.
        EXPECT_TRUE(read_file(theirs) != c.media.file);
        const run_result x = run_nimbrook({"-xpq", theirs}, env);
        EXPECT_EQ(x.status, exit_ok) << x.err;
        // The payload is random and goes to standard output, so it is compared as bytes, zeros
        // included.
        EXPECT_TRUE(bytes(x.out.begin(), x.out.end()) == payload);
    }
    // and neither finds anything in a clean file
    const std::string dir = temp_dir();
    // The loop worked on copies written to disk, so this carrier is still as built.
    const std::string clean = put_file(dir, "clean", cases[0].media.file);
    EXPECT_EQ(run_nimbrook({"-xpq", clean}, env).status, exit_no_hidden_data);
    EXPECT_NE(run_reader("extract", clean, dir + "/none"), 0);
}

} // namespace
