// Faults of the keyed path's own reads and writes of the media (pread64 and
// pwrite64, which the salt, the segments, their write-back and an extraction's
// waves go through), injected with strace at calls spread over the run: the
// first, the second, the middle ones and the last. A carrier of two segments,
// so that a failure lands while one segment is coded and the next costed or
// read. Every run must end by itself with a status of the table other than 0;
// a hide may have changed carrier bytes only, an extraction nothing, and its
// output must not appear. On one processor the calls come in a fixed order;
// on several, workers read too and must stop cleanly as well.
#include "support/bmp_builder.h"
#include "support/carrier_map.h"
#include "support/cli.h"
#include "support/inprocess.h"
#include "support/wav_builder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sched.h>
#include <set>
#include <sys/stat.h>

using namespace nimbrook_test;

namespace
{

const std::string passphrase = "NIMBROOK_PASSPHRASE=injected";

// The first processor this process may run on.
int first_processor()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) return c;
    return 0;
}

// Runs args under strace (on one processor unless threads), tracing pread64
// and pwrite64 and failing with EIO the ordinal-th call of name (none when 0;
// "N+" fails the N-th and every later one, of each thread).
run_result traced(const std::vector<std::string> &args, const std::string &trace,
                  const std::string &name, const std::string &ordinal, bool threads)
{
    run_options o;
    o.env = {passphrase};
    o.timeout_seconds = 60;
    if (!threads) o.prefix = {"taskset", "-c", std::to_string(first_processor())};
    for (const char *a : {"strace", "-f", "-y", "-o"})
        o.prefix.push_back(a);
    o.prefix.push_back(trace);
    o.prefix.push_back("-e");
    o.prefix.push_back("trace=pread64,pwrite64");
    if (!ordinal.empty()) {
        o.prefix.push_back("-e");
        o.prefix.push_back("inject=" + name + ":error=EIO:when=" + ordinal);
    }
    return run_nimbrook(args, o);
}

// The ordinals among the calls of name in a one-thread trace of those on
// path (the loader reads its libraries with pread64 too) that move at least
// least bytes.
std::vector<int> calls_on(const std::string &trace, const std::string &name,
                          const std::string &path, long least)
{
    std::ifstream in(trace);
    const std::regex call_re("(^|\\s)" + name + "\\(\\d+<([^>]*)>.*, (\\d+), \\d+\\)");
    std::vector<int> on;
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, call_re)) continue;
        ++n;
        if (m[2] == path && std::stol(m[3]) >= least) on.push_back(n);
    }
    return on;
}

// The first, second, third of the way, middle, last but one and last of calls.
std::set<int> spread(const std::vector<int> &calls)
{
    std::set<int> at;
    const size_t n = calls.size();
    for (size_t k : {size_t{0}, size_t{1}, n / 3, n / 2, n - 2, n - 1})
        if (k < n) at.insert(calls[k]);
    return at;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

} // namespace

TEST(KeyedInjectedFaults, FailedReadsAndWritesEndTheRunCleanly)
{
    if (!have_strace()) GTEST_SKIP() << "needs strace (Debian package strace)";
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1); // LeakSanitizer cannot stop a traced process
    bmp_layout l;
    l.width = 700; // 1 260 000 samples: two segments
    l.height = 600;
    const struct {
        const char *name;
        media_case media;
    } cases[] = {
        {"24-bit bitmap", make_bmp(l, 41)},
        {"16-bit stereo WAV", make_wav(16, 2, {2600000}, 42)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = temp_dir();
        const std::string media = dir + "/media", secret = dir + "/secret", out = dir + "/out";
        const std::string trace = dir + "/trace";
        write_file(secret, random_payload(30000, 43));
        run_options env;
        env.env = {passphrase};
        write_file(media, c.media.file);
        ASSERT_EQ(run_nimbrook({"-pq", media, secret}, env).status, exit_ok);
        const bytes holding = read_file(media);

        for (const bool hide : {true, false}) {
            const bytes start = hide ? c.media.file : holding;
            const std::vector<std::string> args =
                hide ? std::vector<std::string>{"-pq", media, secret}
                     : std::vector<std::string>{"-xpq", media, out};
            write_file(media, start);
            std::remove(out.c_str());
            ASSERT_EQ(traced(args, trace, "", "", false).status, exit_ok);
            // The salt's changed samples, written one by one at the end of a
            // hide, are as many as its fresh salt makes them: their ordinals
            // do not carry over from one run to the next, the segments' do.
            const std::vector<int> reads = calls_on(trace, "pread64", media, 1);
            const std::vector<int> writes = calls_on(trace, "pwrite64", media, 3);
            EXPECT_GT(reads.size(), 2u);
            if (hide) {
                EXPECT_GE(writes.size(), 2u);
            }
            struct injection {
                const char *name;
                std::string when;
                bool threads;
            };
            std::vector<injection> runs;
            for (int k : spread(reads))
                runs.push_back({"pread64", std::to_string(k), false});
            for (int k : spread(writes))
                runs.push_back({"pwrite64", std::to_string(k), false});
            // On several processors the ordinals count each thread's calls:
            // every read of the media from the first fails, or every write.
            if (!reads.empty()) runs.push_back({"pread64", std::to_string(reads[0]) + "+", true});
            if (!writes.empty()) runs.push_back({"pwrite64", "1+", true});
            for (const injection &j : runs) {
                SCOPED_TRACE(std::string(hide ? "hide" : "extract") + ": " + j.name + " #" +
                             j.when + (j.threads ? ", threads" : ", one processor"));
                write_file(media, start);
                std::remove(out.c_str());
                const run_result r = traced(args, trace, j.name, j.when, j.threads);
                ASSERT_LT(r.status, 128) << "killed by a signal: " << r.err;
                EXPECT_TRUE(known_status(r.status)) << r.status << " " << r.err;
                EXPECT_NE(r.status, exit_ok) << "a failed " << j.name << " went unreported";
                const bytes after = read_file(media);
                ASSERT_EQ(after.size(), start.size());
                EXPECT_EQ(first_change_outside(start, after), -1);
                if (!hide) {
                    EXPECT_TRUE(after == start) << "extraction changed the media";
                    EXPECT_FALSE(exists(out)) << "a failed extraction left its output";
                }
            }
        }
    }
}
