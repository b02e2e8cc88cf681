// A signal at the worst moment of a file written under a temporary name: just
// after the name was made, before the run has done anything else. strace
// fails the check that would let the file stay nameless (its entry under
// /proc), so that the run falls back to a named temporary file, and sends
// SIGTERM on the next call the run makes once the name exists, or holds the
// run's thread there while the signal comes from outside and another thread
// of the run could take it. The run must end by the signal with nothing
// left: no temporary file beside the target, the target as it was.
#include "formats/png.h"
#include "support/cli.h"
#include "support/png_builder.h"
#include "support/wav_builder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

using namespace nimbrook_test;

namespace
{

// Runs args under strace with the given -e rules, its trace to trace (a call
// is tampered with only where it is traced).
run_result traced(const std::vector<std::string> &args, const std::string &trace,
                  const std::vector<std::string> &rules, const std::string &tmpdir)
{
    run_options o;
    o.timeout_seconds = 60;
    o.env = {"TMPDIR=" + tmpdir};
    o.prefix = {"strace", "-o", trace};
    for (const std::string &r : rules) {
        o.prefix.push_back("-e");
        o.prefix.push_back(r);
    }
    return run_nimbrook(args, o);
}

// A call of a trace: its name and its ordinal among the calls of that name.
struct call_at {
    std::string name;
    int ordinal = 0;
};

// The first call of the trace whose line matches pattern, and the call after
// it (name empty where there is none).
std::pair<call_at, call_at> find_call(const std::string &trace, const std::regex &pattern)
{
    std::ifstream in(trace);
    const std::regex call_re(R"(^(\w+)\()");
    std::map<std::string, int> counts;
    std::pair<call_at, call_at> found;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, call_re)) continue;
        const call_at here{m[1], ++counts[m[1]]};
        if (!found.first.name.empty()) {
            found.second = here;
            break;
        }
        if (std::regex_search(line, pattern)) found.first = here;
    }
    return found;
}

TEST(SignalInjected, RightAfterATemporaryNameIsMadeNothingIsLeft)
{
    if (!have_strace()) GTEST_SKIP() << "needs strace (Debian package strace)";
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1); // LeakSanitizer cannot stop a traced process
    const std::string carriers = temp_dir();
    const bytes payload = random_payload(3000, 61);
    const std::string secret = put_file(carriers, "secret", payload);
    const std::string holding =
        put_file(carriers, "holding.wav", make_wav(16, 2, {40000}, 62).file);
    ASSERT_EQ(run_nimbrook({"-q", holding, secret}).status, exit_ok);
    const bytes old_text = {'o', 'l', 'd', '\n'};
    struct row {
        const char *name;
        bool png;         // a hide into a picture, else an extraction into dir/out
        bool existing;    // dir/out exists before the extraction
        const char *temp; // the temporary file's name, as a pattern
    };
    const row rows[] = {
        {"extraction into a new name", false, false, R"(/\.nimbrook-\w{6}")"},
        {"extraction replacing a file", false, true, R"(/\.nimbrook-\w{6}")"},
        {"picture replaced by a hide", true, false, R"(/pic\.png\.\w{6}")"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.png && !nimbrook::png_available()) continue;
        const std::string dir = temp_dir(), scratch = temp_dir();
        const std::string trace = scratch + "/trace";
        std::vector<std::string> args;
        std::string target;
        bytes before;
        if (r.png) {
            before = build_png(make_png_picture(2, 8, 200, 150, 63));
            target = put_file(dir, "pic.png", before);
            args = {"-q", target, secret};
        } else {
            target = dir + "/out";
            if (r.existing) {
                before = old_text;
                write_file(target, before);
            }
            args = {"-xq", holding, target};
        }
        const std::set<std::string> names = names_in(dir);
        auto unchanged = [&] {
            EXPECT_EQ(names_in(dir), names) << "a temporary file stayed, or the name appeared";
            if (!before.empty()) {
                EXPECT_EQ(read_file(target), before);
            }
            EXPECT_EQ(names_in(scratch), (std::set<std::string>{"trace"}));
        };
        auto restore = [&] {
            if (before.empty())
                std::remove(target.c_str());
            else
                write_file(target, before);
        };

        // Which check of a descriptor's entry under /proc is the output's.
        ASSERT_EQ(traced(args, trace, {"trace=access"}, scratch).status, exit_ok);
        const call_at check = find_call(trace, std::regex(R"(^access\("/proc/self/fd/)")).first;
        ASSERT_FALSE(check.name.empty()) << "no check of a nameless file";
        restore();
        // With that check failing, the file is named: the run still succeeds,
        // and its trace tells the call that comes right after the name.
        const std::string no_proc =
            "inject=access:error=ENOENT:when=" + std::to_string(check.ordinal);
        ASSERT_EQ(traced(args, trace, {no_proc}, scratch).status, exit_ok);
        const auto [made, next] =
            find_call(trace, std::regex(std::string(R"(^openat\(.*)") + r.temp + ".*O_EXCL"));
        ASSERT_FALSE(made.name.empty()) << "no temporary name was made";
        ASSERT_FALSE(next.name.empty());
        ASSERT_NE(next.name, "access");
        restore();

        const run_result stopped =
            traced(args, trace,
                   {no_proc,
                    "inject=" + next.name + ":signal=SIGTERM:when=" + std::to_string(next.ordinal)},
                   scratch);
        EXPECT_EQ(stopped.status, 128 + SIGTERM) << stopped.err;
        unchanged();
    }
}

// The program under strace -f with the given -e rules, started and left
// running: the pid of strace.
pid_t start_traced(const std::vector<std::string> &args, const std::string &trace,
                   const std::vector<std::string> &rules, const std::string &tmpdir)
{
    std::vector<std::string> words = {"strace", "-f", "-o", trace};
    for (const std::string &r : rules) {
        words.push_back("-e");
        words.push_back(r);
    }
    words.push_back(binary());
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv = argv_of(words);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        setenv("TMPDIR", tmpdir.c_str(), 1);
        alarm(60);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// A picture's extraction has a second thread that decodes the rows, alive
// while the output is opened. strace holds the run's own thread for a while
// right after it made the output's temporary name, keeps the decoding thread
// stepping, and the test sends SIGTERM to the process meanwhile: the decoding
// thread must leave it to the run's thread, which takes it once the name's
// handler is in place.
TEST(SignalInjected, SignalWhileTheNameIsMadeIsNotTakenByTheDecodingThread)
{
    if (!have_strace()) GTEST_SKIP() << "needs strace (Debian package strace)";
    if (!nimbrook::png_available()) GTEST_SKIP() << "built without libpng (libpng-dev)";
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    const std::string carriers = temp_dir(), dir = temp_dir(), scratch = temp_dir();
    const std::string picture =
        put_file(carriers, "pic.png", build_png(make_png_picture(2, 8, 400, 600, 64)));
    ASSERT_EQ(
        run_nimbrook({"-q", picture, put_file(carriers, "secret", random_payload(500, 65))}).status,
        exit_ok);
    const std::string trace = scratch + "/trace", out = dir + "/out";
    const std::vector<std::string> args = {"-xq", picture, out};

    ASSERT_EQ(traced(args, trace, {"trace=access"}, scratch).status, exit_ok);
    const call_at check = find_call(trace, std::regex(R"(^access\("/proc/self/fd/)")).first;
    ASSERT_FALSE(check.name.empty()) << "no check of a nameless file";
    std::remove(out.c_str());
    const std::string no_proc = "inject=access:error=ENOENT:when=" + std::to_string(check.ordinal);
    ASSERT_EQ(traced(args, trace, {"trace=access,openat", no_proc}, scratch).status, exit_ok);
    const call_at made =
        find_call(trace, std::regex(R"(^openat\(.*/\.nimbrook-\w{6}".*O_EXCL)")).first;
    ASSERT_FALSE(made.name.empty()) << "no temporary name was made";
    std::remove(out.c_str());

    const pid_t tracer =
        start_traced(args, trace,
                     {"trace=access,openat,pwrite64", no_proc,
                      "inject=openat:delay_exit=2s:when=" + std::to_string(made.ordinal),
                      "inject=pwrite64:delay_enter=20ms"},
                     scratch);
    ASSERT_GT(tracer, 0);
    bool named = false;
    for (int tries = 0; tries < 20000 && !named; ++tries) {
        for (const std::string &n : names_in(dir))
            named = named || n.rfind(".nimbrook-", 0) == 0;
        if (!named) usleep(1000);
    }
    EXPECT_TRUE(named) << "no temporary name appeared";
    const std::string ids =
        "/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children";
    std::ifstream in(ids);
    pid_t run = 0;
    in >> run;
    ASSERT_GT(run, 0) << "the traced run is not to be found";
    kill(run, SIGTERM);
    int w = 0;
    while (waitpid(tracer, &w, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFSIGNALED(w) && WTERMSIG(w) == SIGTERM) << "wait status " << w;
    EXPECT_TRUE(names_in(dir).empty()) << "a temporary file stayed";
    EXPECT_EQ(names_in(scratch), (std::set<std::string>{"trace"}));
}

} // namespace
