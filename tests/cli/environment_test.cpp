// Hostile environments: files that are not what they seem (directories,
// FIFOs, devices, links to the media, huge sparse payloads), read-only media,
// failing writes and reads injected with strace, closed standard streams, a
// closed pipe. Each run ends with a clear status, never with a false success,
// and the media file is left alone whenever the run stops before its main loop.
#include "support/capacity.h"
#include "support/cli.h"
#include "support/tools.h"
#include "support/wav_builder.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace nimbrook_test;

namespace
{

const std::string same_file_head = "Error: Secret data file <";

bool strace_works()
{
    static const bool ok = have_strace() && run_shell("strace -o /dev/null true") == 0;
    return ok;
}

bool runuser_works()
{
    static const bool ok =
        getuid() == 0 && tool_available("runuser") && run_shell("runuser -u nobody -- true") == 0;
    return ok;
}

const std::vector<std::string> as_nobody = {"runuser", "-u", "nobody", "--"};

// strace and the arguments in front of its own; LeakSanitizer cannot work under
// ptrace, so a sanitizer build's leak check is turned off for traced runs.
std::vector<std::string> strace_prefix()
{
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan == nullptr ? "" : asan) + ":detect_leaks=0";
    return {"env", "ASAN_OPTIONS=" + options, "strace", "-f"};
}

// The lines of an strace log of one run (of the calls on only_path, when given).
std::vector<std::string> trace_run(const std::vector<std::string> &args, const std::string &calls,
                                   run_options options = {}, const std::string &only_path = "")
{
    const std::string log = temp_dir() + "/trace.log";
    options.prefix = strace_prefix();
    for (const std::string &a : {std::string("-o"), log, std::string("-e"), "trace=" + calls})
        options.prefix.push_back(a);
    if (!only_path.empty()) {
        options.prefix.push_back("-P");
        options.prefix.push_back(only_path);
    }
    run_nimbrook(args, options);
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// strace in front of the program, failing the calls on path that inject says.
std::vector<std::string> injecting(const std::string &path, const std::string &call,
                                   const std::string &inject)
{
    std::vector<std::string> p = strace_prefix();
    for (const std::string &a :
         {std::string("-o"), std::string("/dev/null"), std::string("-P"), path, std::string("-e"),
          "trace=" + call, std::string("-e"), "inject=" + call + ":" + inject})
        p.push_back(a);
    return p;
}

// The system call a log line shows ("read", "openat", ...), or "".
std::string call_of(const std::string &line)
{
    size_t i = line.find_first_not_of("0123456789 ");
    if (i == std::string::npos) return "";
    const size_t paren = line.find('(', i);
    if (paren == std::string::npos) return "";
    return line.substr(i, paren - i);
}

// 1-based ordinals, among the calls named call, of the lines that contain text.
std::vector<int> ordinals(const std::vector<std::string> &lines, const std::string &call,
                          const std::string &text)
{
    std::vector<int> found;
    int n = 0;
    for (const std::string &line : lines) {
        if (call_of(line) != call) continue;
        ++n;
        if (line.find(text) != std::string::npos) found.push_back(n);
    }
    return found;
}

struct cover {
    std::string dir, media, secret;
    bytes file, payload;
};

cover make_cover(const bytes &file, size_t payload_length)
{
    cover c;
    c.dir = temp_dir();
    c.file = file;
    c.media = put_file(c.dir, "m.wav", file);
    c.payload = random_bytes(payload_length, 77);
    c.secret = put_file(c.dir, "s.bin", c.payload);
    return c;
}

// A file that stays immutable for the scope, if the filesystem allows it.
struct immutable_file {
    std::string path;
    bool ok;
    explicit immutable_file(const std::string &p)
        : path(p), ok(run_shell("chattr +i " + shell_quote(p) + " 2>/dev/null") == 0)
    {
    }
    ~immutable_file()
    {
        if (ok) run_shell("chattr -i " + shell_quote(path));
    }
};

} // namespace

TEST(Environment, MediaThatIsNotARegularFile)
{
    const std::string dir = temp_dir();
    const std::string fifo = dir + "/f.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    const std::string secret = put_file(dir, "s.bin", {1, 2});
    struct odd_case {
        const char *name;
        std::string media;
    };
    const odd_case cases[] = {
        {"directory", dir},
        {"FIFO without writer", fifo},
        {"character device", "/dev/zero"},
    };
    for (const odd_case &c : cases) {
        for (const std::vector<std::string> &args : {std::vector<std::string>{c.media, secret},
                                                     {"-x", c.media, dir + "/o"},
                                                     {"-i", c.media}}) {
            SCOPED_TRACE(std::string(c.name) + " " + args[0]);
            run_options o;
            o.timeout_seconds = 5;
            const run_result r = run_nimbrook(args, o);
            EXPECT_EQ(r.status, exit_cannot_open);
            EXPECT_EQ(r.err, banner + "Error: Cannot open <" + c.media + "> for steganography.\n");
        }
    }
}

// A payload name that is not a regular file: a directory or a device ends the
// hide with status 5 before the media is touched; a pipe or FIFO is copied
// like standard input.
TEST(Environment, PayloadThatIsNotARegularFile)
{
    cover c = make_cover(wav8(random_bytes(4000, 1)), 0);
    const std::string report =
        "Microsoft RIFF / subtype WAVE format detected.\nSample resolution: 8 bit.\n";
    for (const std::string &odd : {c.dir, std::string("/dev/zero"), std::string("/dev/null")}) {
        SCOPED_TRACE(odd);
        const run_result r = run_nimbrook({c.media, odd});
        EXPECT_EQ(r.status, exit_cannot_open);
        EXPECT_EQ(r.err, banner + report + "Error: Cannot open secret data file <" + odd + ">.\n");
        EXPECT_EQ(read_file(c.media), c.file);
    }
    // as output of an extraction, a directory cannot be opened
    EXPECT_EQ(run_nimbrook({"-x", c.media, c.dir}).status, exit_cannot_open);
    // a standard input that cannot be read is not an empty payload
    run_options in;
    in.stdin_path = c.dir;
    const run_result r = run_nimbrook({"-q", c.media}, in);
    EXPECT_EQ(r.status, exit_past_end);
    EXPECT_EQ(r.err, "Error: Cannot read the data to hide.\n");
    EXPECT_EQ(read_file(c.media), c.file);
}

TEST(Environment, PayloadThroughANamedPipe)
{
    const bytes payload = random_bytes(300, 2);
    cover c = make_cover(wav16(random_bytes(4000, 3)), 0);
    // process substitution: the name is a pipe
    const std::string secret = put_file(c.dir, "p.bin", payload);
    ASSERT_EQ(run_shell(shell_quote(binary()) + " -q " + shell_quote(c.media) + " <(cat " +
                        shell_quote(secret) + ")"),
              0);
    run_result x = run_nimbrook({"-q", "-x", c.media});
    ASSERT_EQ(x.status, exit_ok);
    EXPECT_EQ(bytes(x.out.begin(), x.out.end()), payload);

    // a FIFO with a writer on the other side
    write_file(c.media, c.file);
    const std::string fifo = c.dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    const pid_t writer = fork();
    if (writer == 0) {
        alarm(20);
        const int fd = open(fifo.c_str(), O_WRONLY);
        const ssize_t n = write(fd, payload.data(), payload.size());
        close(fd);
        _exit(n == static_cast<ssize_t>(payload.size()) ? 0 : 1);
    }
    run_options o;
    o.timeout_seconds = 20;
    const run_result h = run_nimbrook({"-q", c.media, fifo}, o);
    int wstatus = 0;
    waitpid(writer, &wstatus, 0);
    ASSERT_EQ(h.status, exit_ok) << h.err;
    x = run_nimbrook({"-q", "-x", c.media});
    EXPECT_EQ(bytes(x.out.begin(), x.out.end()), payload);

    // a pipe that delivers more than the carrier takes stops with status 8
    write_file(c.media, c.file);
    EXPECT_EQ(run_shell(shell_quote(binary()) + " -q " + shell_quote(c.media) +
                        " <(head -c 100000 /dev/zero) 2>/dev/null"),
              8);
    EXPECT_EQ(read_file(c.media), c.file);
}

// Sizes of 2 GiB and more are measured in 64 bits: 2^32 + 10 is not 10.
TEST(Environment, HugeSparsePayloadIsTooLarge)
{
    cover c = make_cover(wav16(random_bytes(8000, 4)), 0);
    for (const off_t size :
         {off_t{4294967306}, off_t{4294967296}, off_t{2147483648}, off_t{268435456}}) {
        SCOPED_TRACE(size);
        const std::string big = c.dir + "/big.bin";
        ASSERT_EQ(run_shell("truncate -s " + std::to_string(size) + " " + shell_quote(big)), 0);
        const run_result r = run_nimbrook({"-q", c.media, big});
        EXPECT_EQ(r.status, exit_capacity);
        EXPECT_EQ(r.err, capacity_message);
        EXPECT_EQ(read_file(c.media), c.file);
        std::remove(big.c_str());
    }
}

// An endless standard input stops as soon as it passes what the carrier takes.
TEST(Environment, EndlessStandardInputStopsAtTheCapacity)
{
    cover c = make_cover(wav8(random_bytes(4000, 5)), 0);
    run_options o;
    o.stdin_path = "/dev/zero";
    o.timeout_seconds = 20;
    const run_result r = run_nimbrook({"-q", c.media}, o);
    EXPECT_EQ(r.status, exit_capacity);
    EXPECT_EQ(r.err, capacity_message);
    EXPECT_EQ(read_file(c.media), c.file);
}

// Media and payload are one file, by name, hard link, symbolic link, or as a
// standard stream: refused with status 5 before anything is written or truncated.
TEST(Environment, MediaAndPayloadAreTheSameFile)
{
    cover c = make_cover(wav16(random_bytes(8000, 6)), 50);
    ASSERT_EQ(run_nimbrook({"-q", c.media, c.secret}).status, exit_ok);
    const bytes hidden = read_file(c.media);
    const std::string hard = c.dir + "/hard.wav", soft = c.dir + "/soft.wav";
    ASSERT_EQ(link(c.media.c_str(), hard.c_str()), 0);
    ASSERT_EQ(symlink(c.media.c_str(), soft.c_str()), 0);
    const std::vector<std::vector<std::string>> cases = {
        {"-q", c.media, c.media},       {"-q", c.media, hard},       {"-q", c.media, soft},
        {"-q", "-x", c.media, c.media}, {"-q", "-x", c.media, hard}, {"-q", "-x", soft, c.media},
    };
    for (const std::vector<std::string> &args : cases) {
        SCOPED_TRACE(args[1] + " " + args.back());
        const run_result r = run_nimbrook(args);
        EXPECT_EQ(r.status, exit_cannot_open);
        EXPECT_EQ(r.err.rfind(same_file_head, 0), 0u) << r.err;
        EXPECT_EQ(read_file(c.media), hidden);
    }
    run_options in;
    in.stdin_path = c.media;
    EXPECT_EQ(run_nimbrook({"-q", c.media}, in).status, exit_cannot_open);
    EXPECT_EQ(read_file(c.media), hidden);
    EXPECT_EQ(run_shell(shell_quote(binary()) + " -q -x " + shell_quote(c.media) + " >> " +
                        shell_quote(c.media) + " 2>/dev/null"),
              5);
    EXPECT_EQ(read_file(c.media), hidden);
}

// The output of an extraction cannot be written: a full device, by name or as
// standard output, is status 13 and never "Done".
TEST(Environment, ExtractionOntoAFullDevice)
{
    cover c = make_cover(wav16(random_bytes(20000, 7)), 3000);
    ASSERT_EQ(run_nimbrook({"-q", c.media, c.secret}).status, exit_ok);
    run_result r = run_nimbrook({"-q", "-x", c.media, "/dev/full"});
    EXPECT_EQ(r.status, exit_write_failed);
    EXPECT_EQ(r.err, write_message);
    EXPECT_EQ(run_shell(shell_quote(binary()) + " -x " + shell_quote(c.media) + " > /dev/full 2> " +
                        shell_quote(c.dir + "/err")),
              13);
    const bytes err = read_file(c.dir + "/err");
    const std::string text(err.begin(), err.end());
    EXPECT_EQ(text.find("Steganographic operation finished"), std::string::npos);
    ASSERT_GE(text.size(), write_message.size());
    EXPECT_EQ(text.substr(text.size() - write_message.size()), write_message);
}

// Closed standard streams are replaced by /dev/null at start, so the media file
// never lands on descriptor 0, 1 or 2.
TEST(Environment, ClosedStandardStreams)
{
    cover c = make_cover(wav8(random_bytes(4000, 8)), 40);
    // no standard input: an empty payload, only the prefix is written
    run_options closed_in;
    closed_in.close_stdin = true;
    run_result r = run_nimbrook({"-q", c.media}, closed_in);
    EXPECT_EQ(r.status, exit_ok);
    bytes after = read_file(c.media);
    EXPECT_EQ(after.size(), c.file.size());
    r = run_nimbrook({"-q", "-x", c.media});
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(r.out, "");

    // no standard error: the messages are lost, nothing lands in the media
    write_file(c.media, c.file);
    run_options closed_err;
    closed_err.close_stderr = true;
    r = run_nimbrook({"-v", c.media, c.secret}, closed_err);
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(file_size(c.media), static_cast<int64_t>(c.file.size()));
    r = run_nimbrook({"-q", "-x", c.media});
    EXPECT_EQ(bytes(r.out.begin(), r.out.end()), c.payload);

    // no standard output while extracting to it: a write failure, not success
    run_options closed_out;
    closed_out.close_stdout = true;
    r = run_nimbrook({"-x", c.media}, closed_out);
    EXPECT_EQ(r.status, exit_write_failed);
    EXPECT_EQ(r.err.substr(r.err.size() - write_message.size()), write_message);
    // hiding needs no standard output
    r = run_nimbrook({"-q", c.media, c.secret}, closed_out);
    EXPECT_EQ(r.status, exit_ok);
}

// A closed pipe behind an extraction ends it (by SIGPIPE here); the media
// file is untouched.
TEST(Environment, ClosedPipeBehindAnExtraction)
{
    cover c = make_cover(wav16(random_bytes(2 * 500000, 9)), 200000);
    ASSERT_EQ(run_nimbrook({"-q", c.media, c.secret}).status, exit_ok);
    const bytes hidden = read_file(c.media);
    const int status = run_shell("set -o pipefail; " + shell_quote(binary()) + " -q -x " +
                                 shell_quote(c.media) + " | head -c1 >/dev/null");
    EXPECT_TRUE(status == 128 + SIGPIPE || status == exit_write_failed) << status;
    EXPECT_EQ(read_file(c.media), hidden);
    // with SIGPIPE ignored the failed write itself ends the run
    const int ignored =
        run_shell("trap '' PIPE; set -o pipefail; " + shell_quote(binary()) + " -q -x " +
                  shell_quote(c.media) + " 2>/dev/null | head -c1 >/dev/null");
    EXPECT_EQ(ignored, 13);
    EXPECT_EQ(read_file(c.media), hidden);
}

TEST(EnvironmentAsNobody, ReadOnlyMediaAndUnreadablePayload)
{
    if (!runuser_works()) GTEST_SKIP() << "needs root and runuser (Debian package util-linux)";
    cover c = make_cover(wav16(random_bytes(4000, 10)), 30);
    ASSERT_EQ(run_nimbrook({"-q", c.media, c.secret}).status, exit_ok);
    const bytes hidden = read_file(c.media);
    ASSERT_EQ(chmod(c.media.c_str(), 0644), 0); // root's file: nobody may only read it
    run_options o;
    o.prefix = as_nobody;
    run_result r = run_nimbrook({c.media, c.secret}, o);
    EXPECT_EQ(r.status, exit_cannot_open);
    EXPECT_EQ(r.err, banner + "Error: Cannot open <" + c.media + "> for steganography.\n");
    EXPECT_EQ(read_file(c.media), hidden);
    // extraction and info still work on it
    r = run_nimbrook({"-q", "-x", c.media, c.dir + "/o"}, o);
    EXPECT_EQ(r.status, exit_ok) << r.err;
    EXPECT_EQ(read_file(c.dir + "/o"), c.payload);
    EXPECT_EQ(run_nimbrook({"-i", c.media}, o).status, exit_ok);

    // a payload nobody may not read, in a media file it may change
    ASSERT_EQ(chmod(c.media.c_str(), 0666), 0);
    ASSERT_EQ(chmod(c.secret.c_str(), 0000), 0);
    r = run_nimbrook({c.media, c.secret}, o);
    EXPECT_EQ(r.status, exit_cannot_open);
    EXPECT_NE(r.err.find("Error: Cannot open secret data file <" + c.secret + ">.\n"),
              std::string::npos);
    EXPECT_EQ(read_file(c.media), hidden);
    // an output nobody may not create
    const std::string locked = c.dir + "/locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    EXPECT_EQ(run_nimbrook({"-q", "-x", c.media, locked + "/o"}, o).status, exit_cannot_open);
}

TEST(EnvironmentAsRoot, ImmutableMedia)
{
    cover c = make_cover(wav8(random_bytes(4000, 11)), 20);
    ASSERT_EQ(run_nimbrook({"-q", c.media, c.secret}).status, exit_ok);
    const bytes hidden = read_file(c.media);
    const immutable_file guard(c.media);
    if (!guard.ok) GTEST_SKIP() << "chattr +i does not work here";
    EXPECT_EQ(run_nimbrook({"-q", c.media, c.secret}).status, exit_cannot_open);
    const run_result x = run_nimbrook({"-q", "-x", c.media, c.dir + "/o"});
    EXPECT_EQ(x.status, exit_ok);
    EXPECT_EQ(read_file(c.dir + "/o"), c.payload);
    EXPECT_EQ(run_nimbrook({"-i", c.media}).status, exit_ok);
    EXPECT_EQ(read_file(c.media), hidden);
}

// Every write to the media file that fails, wherever it falls (in a chunk, in
// the flush of a positioning call, at the close, the 12-bit rewrite), ends
// the run with status 13; the time stamps are then not set back.
TEST(EnvironmentTraced, MediaWriteErrors)
{
    if (!strace_works()) GTEST_SKIP() << "needs strace (Debian package strace)";
    struct media_case {
        const char *name;
        bytes file;
    };
    const media_case cases[] = {
        {"one chunk", wav8(random_bytes(3000, 12))},
        {"many chunks", wav16(random_bytes(2 * 200000, 13))},
        {"12-bit, many chunks", wav_base(12, 2, random_bytes(2 * 60000, 14))},
    };
    for (const media_case &mc : cases) {
        cover c = make_cover(mc.file, 200);
        const std::vector<std::string> args = {"-q", c.media, c.secret};
        const int writes =
            static_cast<int>(ordinals(trace_run(args, "write", {}, c.media), "write", "").size());
        ASSERT_GT(writes, 0);
        for (const int k : {1, 2, writes}) {
            if (k > writes) continue;
            SCOPED_TRACE(std::string(mc.name) + ", media write " + std::to_string(k) + " of " +
                         std::to_string(writes));
            write_file(c.media, c.file);
            const struct timespec old[2] = {{1000000000, 5}, {1000000000, 5}};
            ASSERT_EQ(utimensat(AT_FDCWD, c.media.c_str(), old, 0), 0);
            run_options o;
            o.prefix = injecting(c.media, "write", "error=EIO:when=" + std::to_string(k));
            const run_result r = run_nimbrook(args, o);
            EXPECT_EQ(r.status, exit_write_failed);
            EXPECT_EQ(r.err, write_message);
            EXPECT_EQ(file_size(c.media), static_cast<int64_t>(c.file.size()));
            if (k > 1) {
                struct stat st;
                ASSERT_EQ(stat(c.media.c_str(), &st), 0);
                EXPECT_NE(st.st_mtim.tv_sec, old[1].tv_sec)
                    << "time stamps set back after a failure";
            }
        }
    }
}

// F12: the payload ends before its measured length (it shrank): status 12,
// not garbage reported as success. Every read of the payload from the first,
// or from the second on, finds the end of the file.
TEST(EnvironmentTraced, PayloadThatEndsEarly)
{
    if (!strace_works()) GTEST_SKIP() << "needs strace (Debian package strace)";
    cover c = make_cover(wav16(random_bytes(2 * 500000, 15)), 200000);
    for (const char *when : {"when=1+", "when=2+"}) {
        SCOPED_TRACE(when);
        write_file(c.media, c.file);
        run_options o;
        o.prefix = injecting(c.secret, "read", std::string("retval=0:") + when);
        const run_result r = run_nimbrook({"-q", c.media, c.secret}, o);
        EXPECT_EQ(r.status, exit_past_end);
        EXPECT_EQ(r.err, "Error: Reading past end of data to hide.\n");
    }
}

// F14: the temporary copy of standard input cannot be created (status 6, the
// message without a newline) or written (status 13).
TEST(EnvironmentTraced, TemporaryFileFailures)
{
    if (!strace_works()) GTEST_SKIP() << "needs strace (Debian package strace)";
    cover c = make_cover(wav8(random_bytes(4000, 16)), 100);
    run_options in;
    in.stdin_path = c.secret;
    const std::vector<std::string> args = {"-q", c.media};
    const std::vector<std::string> log = trace_run(args, "openat", in);
    write_file(c.media, c.file);
    const std::vector<int> tmp = ordinals(log, "openat", "O_TMPFILE");
    ASSERT_EQ(tmp.size(), 1u);
    run_options o = in;
    o.prefix = strace_prefix();
    for (const std::string &a :
         {std::string("-o"), std::string("/dev/null"), std::string("-e"),
          std::string("trace=openat"), std::string("-e"),
          "inject=openat:error=ENOSPC:when=" + std::to_string(tmp.front()) + "+"})
        o.prefix.push_back(a);
    run_result r = run_nimbrook(args, o);
    EXPECT_EQ(r.status, exit_temp_file);
    EXPECT_EQ(r.err, "Error: Unable to open temporary file");
    EXPECT_EQ(read_file(c.media), c.file);

    // the first write of the run is the copy's, into the temporary file
    o.prefix = strace_prefix();
    for (const char *a :
         {"-o", "/dev/null", "-e", "trace=write", "-e", "inject=write:error=ENOSPC:when=1"})
        o.prefix.push_back(a);
    r = run_nimbrook(args, o);
    EXPECT_EQ(r.status, exit_write_failed);
    EXPECT_EQ(r.err, write_message);
    EXPECT_EQ(read_file(c.media), c.file);
}
