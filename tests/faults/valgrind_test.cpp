// The program's operations under valgrind memcheck: hide, extract and info on
// every carrier, through files and pipes, and runs that end in errors. No
// memcheck error, nothing definitely lost, and the status each run should have.
// Skipped where valgrind is missing and in sanitizer builds (they do not mix).
#include "support/bmp_builder.h"
#include "support/capacity.h"
#include "support/cli.h"
#include "support/tools.h"
#include "support/voc_builder.h"
#include "support/wav_builder.h"

#include <gtest/gtest.h>

using namespace nimbrook_test;

namespace
{

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

const std::vector<std::string> memcheck = {"valgrind",
                                           "--tool=memcheck",
                                           "--error-exitcode=99",
                                           "--leak-check=full",
                                           "--errors-for-leak-kinds=definite",
                                           "--track-origins=yes",
                                           "-q"};

run_result under_memcheck(const std::vector<std::string> &args, const bytes *in = nullptr)
{
    run_options o;
    o.prefix = memcheck;
    o.stdin_data = in;
    o.timeout_seconds = 120;
    return run_nimbrook(args, o);
}

struct carrier {
    const char *name;
    media_case media;
    int info_status; // a 12-bit WAV file is refused unless hiding rewrites it as 16-bit
};

} // namespace

TEST(Memcheck, EveryOperationOnEveryCarrier)
{
    if (!have_valgrind()) GTEST_SKIP() << "needs valgrind (Debian package valgrind)";
    if (sanitized) GTEST_SKIP() << "sanitizer build";
    bmp_layout grey;
    grey.bits = 8;
    grey.width = 9;
    grey.height = 12;
    bmp_layout mapped = grey;
    mapped.colours = 30;
    mapped.header = 12;
    bmp_layout truecolour;
    truecolour.width = 7;
    truecolour.height = -6;
    const carrier carriers[] = {
        {"wav 8-bit", make_wav(8, 1, {900, 31}, 1), exit_ok},
        {"wav 12-bit", make_wav(12, 2, {900}, 2), exit_wav_resolution},
        {"voc", make_voc({{8, 500}, {2, 60}, {9, 10}}, 3), exit_ok},
        {"bmp 24-bit", make_bmp(truecolour, 4), exit_ok},
        {"bmp grey", make_bmp(grey, 5), exit_ok},
        {"bmp colour-mapped", make_bmp(mapped, 6), exit_ok},
    };
    for (const carrier &c : carriers) {
        SCOPED_TRACE(c.name);
        const std::string dir = temp_dir();
        const std::string media = dir + "/media", secret = dir + "/secret", out = dir + "/out";
        const bytes payload = random_payload(10, 7);
        write_file(media, c.media.file);
        write_file(secret, payload);

        run_result r = under_memcheck({"-i", media});
        EXPECT_EQ(r.status, c.info_status) << r.err;
        r = under_memcheck({"-v", media, secret});
        EXPECT_EQ(r.status, exit_ok) << r.err;
        r = under_memcheck({"-x", "-v", media, out});
        EXPECT_EQ(r.status, exit_ok) << r.err;
        EXPECT_TRUE(read_file(out) == payload);

        write_file(media, c.media.file);
        r = under_memcheck({"-q", media}, &payload); // payload from standard input
        EXPECT_EQ(r.status, exit_ok) << r.err;
        r = under_memcheck({"-x", "-q", media}); // payload to standard output
        EXPECT_EQ(r.status, exit_ok) << r.err;
        EXPECT_TRUE(bytes(r.out.begin(), r.out.end()) == payload);

        const bytes too_much = random_payload(static_cast<size_t>(c.media.samples), 8);
        write_file(secret, too_much);
        r = under_memcheck({"-v", media, secret});
        EXPECT_EQ(r.status, exit_capacity) << r.err;

        bytes cut = c.media.file;
        cut.resize(cut.size() * 2 / 3);
        write_file(media, cut);
        write_file(secret, payload);
        r = under_memcheck({"-x", "-v", media, out});
        EXPECT_NE(r.status, exit_ok);
        EXPECT_NE(r.status, 99) << r.err;
    }
}
