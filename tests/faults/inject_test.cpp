// Faults of the environment, injected with strace: the k-th read, write, openat
// or close of the program fails (and, for read, the k-th one returns 0 bytes, a
// file that shrank), for every k from the program's first own call to its last,
// in one hide and one extract run per carrier. No run may crash or hang; every
// status is one of the table; a failed open, write or close of the media,
// payload or output file ends the run with a status other than 0; status 0 only
// when the result checks out (the hidden payload extracts, the output is right).
#include "support/capacity.h"
#include "support/carrier_kinds.h"
#include "support/carrier_map.h"
#include "support/cli.h"
#include "support/inprocess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>

using namespace nimbrook_test;

namespace
{

// One traced system call of the program, with the file its descriptor names.
struct traced_call {
    std::string name; // read, write, openat or close
    int ordinal;      // 1 for the first call of this name since the program started
    std::string path; // file concerned, empty when unknown (standard streams)
};

// The calls of a traced run, after the loader's: the program's own calls begin
// with its check of descriptor 0.
std::vector<traced_call> own_calls(const std::string &trace_path)
{
    std::ifstream in(trace_path);
    const std::regex call_re(R"(^(\w+)\((\d+|AT_FDCWD)(?:, \"([^\"]*)\")?.*\)\s+= (-?\d+))");
    std::map<std::string, int> counts;
    std::map<int, std::string> fd_path;
    std::vector<traced_call> calls;
    bool own = false;
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, call_re)) continue;
        const std::string name = m[1];
        if (name == "fcntl") {
            if (m[2] == "0") own = true;
            continue;
        }
        const int ordinal = ++counts[name];
        std::string path;
        if (name == "openat") {
            path = m[3];
            const int fd = std::stoi(m[4]);
            if (fd >= 0) fd_path[fd] = path;
        } else {
            const int fd = std::stoi(m[2]);
            path = fd_path.count(fd) ? fd_path[fd] : "";
            if (name == "close") fd_path.erase(fd);
        }
        if (own) calls.push_back({name, ordinal, path});
    }
    return calls;
}

// The failures injected into each call: strace -e inject=<call>:<how>.
const char *const failures[][2] = {
    {"read", "error=EIO"},     {"read", "retval=0"},       {"write", "error=EIO"},
    {"write", "error=ENOSPC"}, {"openat", "error=EACCES"}, {"close", "error=EIO"},
};

class InjectedFaults : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (!have_strace()) GTEST_SKIP() << "needs strace (Debian package strace)";
        // LeakSanitizer cannot stop a process that strace already traces.
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    }
};

// Runs args under strace, injecting how into the ordinal-th call of name (none
// when ordinal is 0); the trace of the run goes to trace.
run_result traced_run(const std::vector<std::string> &args, const std::string &trace,
                      const std::string &name, const std::string &how, int ordinal)
{
    run_options o;
    o.timeout_seconds = 30;
    o.prefix = {"strace", "-o", trace, "-e", "trace=read,write,openat,close,fcntl"};
    if (ordinal > 0) {
        o.prefix.push_back("-e");
        o.prefix.push_back("inject=" + name + ":" + how + ":when=" + std::to_string(ordinal));
    }
    return run_nimbrook(args, o);
}

// Every fault in every call of a hide (hide = true) or an extraction.
void inject_all(const carrier_kind &c, bool hide)
{
    const std::string dir = temp_dir();
    const std::string media = dir + "/media", secret = dir + "/secret", out = dir + "/out";
    const std::string trace = dir + "/trace";
    const media_case m = c.make(1);
    const int64_t capacity = exact_capacity(m.samples, m.density);
    const bytes payload = random_payload(static_cast<size_t>(capacity / 2), 99);
    write_file(secret, payload);

    // The media to extract from holds the payload, hidden by a clean run.
    write_file(media, m.file);
    ASSERT_EQ(run_nimbrook({"-q", media, secret}).status, exit_ok);
    const bytes holding = read_file(media);
    const bytes start = hide ? m.file : holding;
    const std::vector<std::string> args = hide ? std::vector<std::string>{"-q", media, secret}
                                               : std::vector<std::string>{"-x", "-q", media, out};

    write_file(media, start);
    ASSERT_EQ(traced_run(args, trace, "", "", 0).status, exit_ok);
    const std::vector<traced_call> calls = own_calls(trace);
    ASSERT_FALSE(calls.empty());

    for (const traced_call &call : calls) {
        for (const auto &f : failures) {
            if (call.name != f[0]) continue;
            SCOPED_TRACE(std::string(hide ? "hide" : "extract") + ": " + call.name + " #" +
                         std::to_string(call.ordinal) + " on <" + call.path + "> " + f[1]);
            write_file(media, start);
            write_file(out, bytes{});
            const run_result r = traced_run(args, trace, call.name, f[1], call.ordinal);
            ASSERT_LT(r.status, 128) << "killed by a signal: " << r.err;
            ASSERT_TRUE(known_status(r.status)) << r.status << " " << r.err;

            // A failed open, write or close of the media, the payload or the
            // output must end the run, except a close of a file only read. A
            // failed read may be harmless: the C library reads ahead when it
            // seeks and reads again after a failure, so a read is judged by the
            // outcome alone (status 0 only with the right result, below).
            const bool on_media = call.path == media;
            const bool on_other = call.path == (hide ? secret : out);
            bool matters = call.name != "read" && (on_media || on_other);
            if (call.name == "close" && (hide ? on_other : on_media)) matters = false;
            // A picture written anew is only read through the media's own descriptor.
            if (c.rewritten && on_media && call.name == "close") matters = false;
            if (matters) {
                EXPECT_NE(r.status, exit_ok) << "a failed " << call.name << " went unreported";
            }

            const bytes after = read_file(media);
            // A picture written anew is replaced in one step: after a failure it is
            // the old picture byte for byte. Once the new one holds the name, a
            // failure after that step (the directory's sync, a close) changes
            // nothing: the run succeeds, as every other output does.
            if (c.rewritten && after != start) {
                EXPECT_EQ(r.status, exit_ok) << "the new picture is in place: " << r.err;
            }
            if (!c.rewritten) {
                ASSERT_EQ(after.size(), start.size());
                EXPECT_EQ(first_change_outside(start, after), -1);
            }
            if (!hide) {
                EXPECT_TRUE(after == start) << "extraction changed the media";
                if (r.status == 0) {
                    EXPECT_TRUE(read_file(out) == payload) << "output differs";
                }
                continue;
            }
            if (r.status != 0) continue;
            const run_result x = run_nimbrook({"-x", "-q", media, out});
            EXPECT_EQ(x.status, exit_ok) << x.err;
            EXPECT_TRUE(read_file(out) == payload) << "hide reported success, payload lost";
        }
    }
}

} // namespace

TEST_F(InjectedFaults, EveryCallOfAHideFails)
{
    for (const carrier_kind &c : carrier_kinds()) {
        SCOPED_TRACE(c.name);
        inject_all(c, true);
    }
}

TEST_F(InjectedFaults, EveryCallOfAnExtractionFails)
{
    for (const carrier_kind &c : carrier_kinds()) {
        SCOPED_TRACE(c.name);
        inject_all(c, false);
    }
}
