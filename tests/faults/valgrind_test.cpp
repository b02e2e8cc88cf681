// The program's operations under valgrind memcheck: hide, extract and info on
// every carrier, through files and pipes, and runs that end in errors. No
// memcheck error, nothing definitely lost, and the status each run should have.
// Skipped where valgrind is missing and in sanitizer builds (they do not mix).
#include "support/capacity.h"
#include "support/carrier_kinds.h"
#include "support/cli.h"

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

} // namespace

TEST(Memcheck, EveryOperationOnEveryCarrier)
{
    if (!have_valgrind()) GTEST_SKIP() << "needs valgrind (Debian package valgrind)";
    if (sanitized) GTEST_SKIP() << "sanitizer build";
    for (const carrier_kind &c : carrier_kinds()) {
        SCOPED_TRACE(c.name);
        const media_case m = c.make(3);
        const std::string dir = temp_dir();
        const std::string media = dir + "/media", secret = dir + "/secret", out = dir + "/out";
        const bytes payload = random_payload(10, 7);
        write_file(media, m.file);
        write_file(secret, payload);

        run_result r = under_memcheck({"-i", media});
        EXPECT_EQ(r.status, c.info_status) << r.err;
        r = under_memcheck({"-v", media, secret});
        EXPECT_EQ(r.status, exit_ok) << r.err;
        r = under_memcheck({"-x", "-v", media, out});
        EXPECT_EQ(r.status, exit_ok) << r.err;
        EXPECT_TRUE(read_file(out) == payload);

        write_file(media, m.file);
        r = under_memcheck({"-q", media}, &payload); // payload from standard input
        EXPECT_EQ(r.status, exit_ok) << r.err;
        r = under_memcheck({"-x", "-q", media}); // payload to standard output
        EXPECT_EQ(r.status, exit_ok) << r.err;
        EXPECT_TRUE(bytes(r.out.begin(), r.out.end()) == payload);

        const bytes too_much = random_payload(static_cast<size_t>(m.samples), 8);
        write_file(secret, too_much);
        r = under_memcheck({"-v", media, secret});
        EXPECT_EQ(r.status, exit_capacity) << r.err;

        bytes cut = m.file;
        cut.resize(cut.size() * 2 / 3);
        write_file(media, cut);
        write_file(secret, payload);
        r = under_memcheck({"-x", "-v", media, out});
        EXPECT_NE(r.status, exit_ok);
        EXPECT_NE(r.status, 99) << r.err;
    }
}
