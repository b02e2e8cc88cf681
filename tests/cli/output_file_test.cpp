// What an extraction leaves at its output, for every cause of its end and
// every kind of output. The output follows the status: status 0 and the new
// file, any other status (no hidden data, a truncated carrier, a write error,
// a damaged sealed stream, a signal) and the name as it was: an existing file
// keeps its bytes, mode and links, a new name is not made, a FIFO's reader gets
// nothing, and nothing named is left in the directory or in TMPDIR. Only
// standard output is written as the bytes come.
#include "base/console.h"
#include "front/seal.h"
#include "support/bmp_builder.h"
#include "support/capacity.h"
#include "support/cli.h"
#include "support/voc_builder.h"
#include "support/wav_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace nimbrook_test;
using nimbrook::exit_eof;
using nimbrook::exit_no_hidden_data;
using nimbrook::exit_ok;
using nimbrook::exit_write_failed;

namespace
{

const bytes old_bytes = {'p', 'r', 'e', 'c', 'i', 'o', 'u', 's', '\n'};
constexpr mode_t old_mode = 0640;
const std::string pass = "NIMBROOK_PASSPHRASE=correct horse";

// The carriers of the table, made once.
struct carriers {
    std::string dir;
    bytes payload;            // hidden in full, 200000 bytes
    std::string full;         // holds payload
    std::string cut;          // full, cut in the middle of the samples
    std::string clean;        // no hidden data: status 9
    bytes tail_payload;       // hidden in tail_cut, whose last pixel byte is missing:
    std::string tail_cut;     // every hidden byte is read before the cut is met
    bytes sealed_payload;     // two whole chunks and a part of a third, under -p
    std::string sealed;       // holds sealed_payload under the passphrase
    std::string sealed_cut;   // sealed with one sample changed: the first chunks open, then not
    long sealed_streamed = 0; // what standard output gets from sealed_cut
};

bool can_seal()
{
    return nimbrook::seal_available() != 0;
}

const carriers &small_carriers()
{
    static carriers c = [] {
        carriers k;
        k.dir = temp_dir();
        k.payload = random_payload(200000, 7);
        k.full = put_file(k.dir, "full.wav", make_wav(16, 2, {960000}, 3, false).file);
        const std::string pay = put_file(k.dir, "pay", k.payload);
        if (run_nimbrook({"-q", k.full, pay}).status != 0) std::abort();
        const bytes full = read_file(k.full);
        k.cut = put_file(k.dir, "cut.wav", bytes(full.begin(), full.begin() + 480000));
        for (uint32_t seed = 1; k.clean.empty(); ++seed) {
            const std::string path =
                put_file(k.dir, "clean.wav", make_wav(16, 2, {4000}, seed, false).file);
            if (run_nimbrook({"-qx", path}).status == exit_no_hidden_data) k.clean = path;
        }
        k.tail_payload = {'a', 'b'};
        const std::string tail = put_file(k.dir, "tail.bmp", bmp24(40, 40).data);
        if (run_nimbrook({"-q", tail, put_file(k.dir, "tail_pay", k.tail_payload)}).status != 0)
            std::abort();
        bytes picture = read_file(tail);
        picture.pop_back();
        k.tail_cut = put_file(k.dir, "tail_cut.bmp", picture);
        if (can_seal()) {
            k.sealed_payload = random_payload(2 * 65536 + 1000, 8);
            const media_case cover = make_wav(16, 2, {3200000}, 9, false);
            k.sealed = put_file(k.dir, "sealed.wav", cover.file);
            run_options env;
            env.env = {pass};
            if (run_nimbrook({"-pq", k.sealed, put_file(k.dir, "sealed_pay", k.sealed_payload)},
                             env)
                    .status != 0)
                std::abort();
            // One sample changed late in the carrier: the chunks before the
            // one it spoils authenticate, then the run ends with status 9.
            const bytes good = read_file(k.sealed);
            const size_t samples = (good.size() - 44) / 2;
            for (size_t part = 15; part >= 1 && k.sealed_cut.empty(); --part) {
                bytes bad = good;
                bad[44 + 2 * (samples * part / 16)] ^= 1;
                const std::string path = put_file(k.dir, "sealed_cut.wav", bad);
                const run_result r = run_nimbrook({"-xpq", path}, env);
                if (r.status == exit_no_hidden_data && r.out.size() >= 65536) {
                    k.sealed_cut = path;
                    k.sealed_streamed = static_cast<long>(r.out.size());
                }
            }
            if (k.sealed_cut.empty()) std::abort();
        }
        return k;
    }();
    return c;
}

bool is_prefix_of(const bytes &part, const bytes &whole)
{
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

mode_t mode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

mode_t new_file_mode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

bool is_link(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

enum class kind { existing, fresh, symlink, dangling_link, hard_link, fifo, standard_output };

const char *kind_name(kind k)
{
    switch (k) {
    case kind::existing: return "existing file";
    case kind::fresh: return "new name";
    case kind::symlink: return "symbolic link";
    case kind::dangling_link: return "link to a name that does not exist";
    case kind::hard_link: return "hard-linked file";
    case kind::fifo: return "FIFO";
    case kind::standard_output: return "standard output";
    }
    return "?";
}

// One output of the table: where the program writes, and where the test reads.
struct output_place {
    std::string dir;
    std::string name;    // argument given to the program ("" for standard output)
    std::string target;  // the file whose bytes are checked
    std::string other;   // second link of a hard-linked file, or the link's target
    std::string scratch; // TMPDIR of the run
};

output_place make_place(kind k)
{
    output_place p;
    p.dir = temp_dir();
    p.scratch = temp_dir();
    p.name = p.dir + "/out";
    p.target = p.name;
    switch (k) {
    case kind::existing:
        write_file(p.name, old_bytes);
        chmod(p.name.c_str(), old_mode);
        break;
    case kind::fresh: break;
    case kind::symlink:
        p.target = p.dir + "/real";
        write_file(p.target, old_bytes);
        chmod(p.target.c_str(), old_mode);
        if (::symlink("real", p.name.c_str()) != 0) std::abort();
        break;
    case kind::dangling_link:
        p.target = p.dir + "/real";
        if (::symlink("real", p.name.c_str()) != 0) std::abort();
        break;
    case kind::hard_link:
        write_file(p.name, old_bytes);
        chmod(p.name.c_str(), old_mode);
        p.other = p.dir + "/other";
        if (link(p.name.c_str(), p.other.c_str()) != 0) std::abort();
        break;
    case kind::fifo:
        if (mkfifo(p.name.c_str(), 0600) != 0) std::abort();
        break;
    case kind::standard_output:
        p.name.clear();
        p.target = p.scratch + "/stdout";
        break;
    }
    return p;
}

// A child running argv (the program, or a wrapper in front of it) with
// standard output to out_fd, standard error to err_fd, TMPDIR at tmpdir and
// the extra variables of env; ignore_hup starts it with SIGHUP ignored, as
// nohup does.
pid_t start(std::vector<std::string> argv_s, int out_fd, int err_fd, const std::string &tmpdir,
            const std::vector<std::string> &env = {}, bool ignore_hup = false)
{
    std::vector<char *> argv = argv_of(argv_s);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        if (ignore_hup) signal(SIGHUP, SIG_IGN);
        unsetenv("NIMBROOK_PASSPHRASE");
        setenv("TMPDIR", tmpdir.c_str(), 1);
        for (const std::string &e : env) {
            const size_t eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        alarm(120);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int wait_status(pid_t pid)
{
    int w = 0;
    while (waitpid(pid, &w, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
}

// Everything from fd until end of file.
bytes drain(int fd)
{
    bytes got;
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

// A FIFO's reader until the child pid has ended: what it got, and the child's
// status. The reader was opened without blocking before the child started, so
// an end of file only counts once the child has gone.
bytes read_fifo_until_exit(int reader, pid_t pid, int *status)
{
    bytes got;
    for (;;) {
        uint8_t buf[65536];
        const ssize_t n = read(reader, buf, sizeof buf);
        if (n > 0) {
            got.insert(got.end(), buf, buf + n);
            continue;
        }
        int w = 0;
        const pid_t done = waitpid(pid, &w, WNOHANG);
        if (done == pid) {
            *status = WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
            const bytes rest = drain(reader);
            got.insert(got.end(), rest.begin(), rest.end());
            return got;
        }
        usleep(1000);
    }
}

// The names a place's directory holds before a run.
std::set<std::string> names_before(const output_place &p)
{
    return names_in(p.dir);
}

// One run of an extraction into the place; a FIFO's reader is this test,
// opened before the run, drained after it.
struct outcome {
    int status = -1;
    bytes fifo_bytes; // what a FIFO's reader got
    std::string err;
};

outcome extract_into(const output_place &p, kind k, const std::vector<std::string> &switches,
                     const std::string &media, const std::vector<std::string> &env,
                     const std::vector<std::string> &wrap)
{
    std::vector<std::string> argv = wrap;
    argv.push_back(binary());
    argv.insert(argv.end(), switches.begin(), switches.end());
    argv.push_back(media);
    if (!p.name.empty()) argv.push_back(p.name);
    const std::string out_path = k == kind::standard_output ? p.target : p.scratch + "/stdout";
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int err = open((p.scratch + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int reader = k == kind::fifo ? open(p.name.c_str(), O_RDONLY | O_NONBLOCK) : -1;
    const pid_t pid = start(argv, out, err, p.scratch, env);
    close(out);
    close(err);
    outcome o;
    if (reader >= 0) {
        o.fifo_bytes = read_fifo_until_exit(reader, pid, &o.status);
        close(reader);
    } else {
        o.status = wait_status(pid);
    }
    o.err = std::string(reinterpret_cast<const char *>(read_file(p.scratch + "/stderr").data()),
                        read_file(p.scratch + "/stderr").size());
    return o;
}

// What a run left, against what it ended with. ok: the run ended with status
// 0 and payload is what it extracted; streamed: for a failed run, the bytes
// that standard output must have got (-1: any beginning of the payload).
void expect_outcome(const output_place &p, kind k, const outcome &o,
                    const std::set<std::string> &before, const bytes &payload, bool ok,
                    long streamed)
{
    SCOPED_TRACE(kind_name(k));
    std::set<std::string> expected = before;
    if (ok && k == kind::fresh) expected.insert("out");
    if (ok && k == kind::dangling_link) expected.insert("real");
    EXPECT_EQ(names_in(p.dir), expected) << "names left in the output's directory";
    std::set<std::string> scratch_left = names_in(p.scratch);
    scratch_left.erase("stdout");
    scratch_left.erase("stderr");
    EXPECT_TRUE(scratch_left.empty()) << "a scratch file stayed in TMPDIR";
    if (k == kind::symlink || k == kind::dangling_link) {
        EXPECT_TRUE(is_link(p.name));
    }
    switch (k) {
    case kind::existing:
    case kind::symlink:
    case kind::hard_link:
        EXPECT_EQ(read_file(p.target), ok ? payload : old_bytes);
        EXPECT_EQ(mode_of(p.target), old_mode);
        if (k == kind::hard_link) {
            EXPECT_EQ(read_file(p.other), read_file(p.name));
        }
        break;
    case kind::fresh:
    case kind::dangling_link:
        if (ok) {
            EXPECT_EQ(read_file(p.target), payload);
            EXPECT_EQ(mode_of(p.target), new_file_mode());
        } else {
            EXPECT_EQ(file_size(p.target), -1);
        }
        break;
    case kind::fifo: EXPECT_EQ(o.fifo_bytes, ok ? payload : bytes{}); break;
    case kind::standard_output: {
        const bytes got = read_file(p.target);
        if (ok) {
            EXPECT_EQ(got, payload);
        } else {
            EXPECT_TRUE(is_prefix_of(got, payload));
            if (streamed >= 0) {
                EXPECT_EQ(static_cast<long>(got.size()), streamed);
            }
        }
        break;
    }
    }
}

const kind every_kind[] = {kind::existing,  kind::fresh, kind::symlink,        kind::dangling_link,
                           kind::hard_link, kind::fifo,  kind::standard_output};

// Every cause of a run's end but a signal, on every kind of output.
TEST(OutputFile, TheOutputFollowsTheStatus)
{
    const carriers &c = small_carriers();
    // A file-size limit makes the writes of a regular file fail: the signal
    // it raises is ignored, so the run ends with status 13. A FIFO knows no
    // such limit, but the stage in front of it does.
    const std::vector<std::string> limited = {"bash", "-c", "ulimit -f 64; exec \"$@\"", "limited"};
    struct cause {
        const char *name;
        std::string media;
        bool sealed;
        const char *env; // the passphrase of -p
        const bytes *payload;
        int status;
        long streamed; // failed runs: bytes standard output gets, -1 any beginning
        std::vector<std::string> wrap;
        bool needs_seal;
    };
    const std::string wrong = "NIMBROOK_PASSPHRASE=wrong horse";
    const cause causes[] = {
        {"success", c.full, false, nullptr, &c.payload, exit_ok, 0, {}, false},
        {"no hidden data", c.clean, false, nullptr, &c.payload, exit_no_hidden_data, 0, {}, false},
        {"carrier cut in the payload", c.cut, false, nullptr, &c.payload, exit_eof, -1, {}, false},
        {"bitmap cut after the payload",
         c.tail_cut,
         false,
         nullptr,
         &c.tail_payload,
         exit_eof,
         2,
         {},
         false},
        {"file-size limit", c.full, false, nullptr, &c.payload, exit_write_failed, -1, limited,
         false},
        {"sealed: success", c.sealed, true, pass.c_str(), &c.sealed_payload, exit_ok, 0, {}, true},
        {"sealed: a chunk fails after others opened",
         c.sealed_cut,
         true,
         pass.c_str(),
         &c.sealed_payload,
         exit_no_hidden_data,
         c.sealed_streamed,
         {},
         true},
        {"sealed: wrong passphrase",
         c.sealed,
         true,
         wrong.c_str(),
         &c.sealed_payload,
         exit_no_hidden_data,
         0,
         {},
         true},
        {"sealed: file-size limit", c.sealed, true, pass.c_str(), &c.sealed_payload,
         exit_write_failed, -1, limited, true},
    };
    for (const cause &w : causes) {
        SCOPED_TRACE(w.name);
        if (w.needs_seal && !can_seal()) continue;
        for (kind k : every_kind) {
            const output_place p = make_place(k);
            const std::set<std::string> before = names_before(p);
            std::vector<std::string> switches = {w.sealed ? "-xpq" : "-xq"};
            std::vector<std::string> env;
            if (w.env != nullptr) env.push_back(w.env);
            const outcome o = extract_into(p, k, switches, w.media, env, w.wrap);
            EXPECT_EQ(o.status, w.status) << kind_name(k) << ": " << o.err;
            expect_outcome(p, k, o, before, *w.payload, w.status == exit_ok, w.streamed);
        }
    }
}

TEST(OutputFile, SuccessKeepsTheOwnerOfTheReplacedFile)
{
    if (getuid() != 0) GTEST_SKIP() << "only root may hand a file to another owner";
    const carriers &c = small_carriers();
    const output_place p = make_place(kind::existing);
    ASSERT_EQ(chown(p.name.c_str(), 65534, 65534), 0);
    const outcome o = extract_into(p, kind::existing, {"-xq"}, c.full, {}, {});
    ASSERT_EQ(o.status, 0) << o.err;
    struct stat st;
    ASSERT_EQ(stat(p.name.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, old_mode);
}

// The commit as the system sees it: the file is synced before it takes the
// name (a link for a new name, a rename over an existing file), and the
// directory is synced after.
TEST(OutputFile, CommitSyncsTheFileBeforeItsNameAndTheDirectoryAfter)
{
    if (!have_strace()) GTEST_SKIP() << "needs strace (Debian package strace)";
    const carriers &c = small_carriers();
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed ? "existing file" : "new name");
        const std::string dir = temp_dir();
        const std::string name = dir + "/out";
        if (existed) write_file(name, old_bytes);
        const std::string trace = temp_dir() + "/trace";
        ASSERT_EQ(
            run_shell(
                // the leak checker of a sanitized build cannot run under a tracer
                "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -o " +
                shell_quote(trace) + " -e trace=fsync,linkat,rename,renameat,renameat2,openat " +
                shell_quote(binary()) + " -xq " + shell_quote(c.full) + " " + shell_quote(name)),
            0);
        const bytes text = read_file(trace);
        std::istringstream lines(std::string(text.begin(), text.end()));
        std::string file_fd, dir_fd;
        int step = 0; // 1 file synced, 2 named, 3 directory synced
        for (std::string line; std::getline(lines, line);) {
            const size_t eq = line.rfind("= ");
            const std::string result = eq == std::string::npos ? "" : line.substr(eq + 2);
            if (line.find("O_TMPFILE") != std::string::npos) file_fd = result;
            if (line.find("O_DIRECTORY") != std::string::npos && step == 2) dir_fd = result;
            if (step == 0 && !file_fd.empty() &&
                line.find("fsync(" + file_fd + ")") != std::string::npos)
                step = 1;
            const bool names = (line.find("linkat(") != std::string::npos ||
                                line.find("rename") != std::string::npos) &&
                               line.find("\"" + name + "\"") != std::string::npos;
            if (names) {
                EXPECT_EQ(step, 1) << "named before it was synced: " << line;
                step = 2;
            }
            if (step == 2 && !dir_fd.empty() &&
                line.find("fsync(" + dir_fd + ")") != std::string::npos)
                step = 3;
        }
        EXPECT_EQ(step, 3) << std::string(text.begin(), text.end());
        EXPECT_EQ(read_file(name), c.payload);
    }
}

// The temporary output or stage of a running child: the largest of its open
// files that have no name, and that file's mode (0 when there is none).
int64_t nameless_bytes(pid_t pid, mode_t *mode)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    int64_t most = -1;
    *mode = 0;
    DIR *d = opendir(fds.c_str());
    if (d == nullptr) return most;
    while (const dirent *e = readdir(d)) {
        struct stat st;
        if (e->d_name[0] == '.' || stat((fds + "/" + e->d_name).c_str(), &st) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_nlink != 0) continue;
        if (static_cast<int64_t>(st.st_size) > most) {
            most = static_cast<int64_t>(st.st_size);
            *mode = st.st_mode & 07777;
        }
    }
    closedir(d);
    return most;
}

// A large extraction stopped by a signal half-way, SIGKILL among them. The
// run reports its progress on standard error at -v, which is a pipe the test
// leaves unread once the output has grown: the program cannot finish before
// the signal arrives, whatever the speed of the machine. While it waits, the
// output exists only as a nameless file of mode 0600.
TEST(OutputFile, SignalMidExtractionLeavesNothingNamed)
{
    const std::string dir = temp_dir();
    // 16-bit carrier of 4000 chunks of 10240 bytes: progress writes outgrow
    // any pipe buffer long before the end.
    const std::string media = put_file(dir, "big.wav", make_wav(16, 1, {40960000}, 11, false).file);
    const bytes payload = random_payload(8000000, 12);
    const std::string pay = put_file(dir, "pay", payload);
    ASSERT_EQ(run_nimbrook({"-q", media, pay}).status, 0);

    const int every_signal[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1,
                                SIGALRM, SIGXCPU, SIGPIPE, SIGKILL};
    const kind kinds[] = {kind::existing,  kind::fresh, kind::symlink,
                          kind::hard_link, kind::fifo,  kind::standard_output};
    struct row {
        kind k;
        int sig;
        bool ignored; // the caller ignores it (nohup): the run must go on to its end
    };
    std::vector<row> rows;
    for (kind k : kinds)
        for (int sig : every_signal)
            rows.push_back({k, sig, false});
    rows.push_back({kind::existing, SIGHUP, true});
    for (const row &w : rows) {
        const kind k = w.k;
        SCOPED_TRACE(std::string(kind_name(k)) + ", " + strsignal(w.sig) +
                     (w.ignored ? " (ignored)" : ""));
        const output_place p = make_place(k);
        const std::set<std::string> before = names_before(p);
        int err_pipe[2];
        ASSERT_EQ(pipe(err_pipe), 0);
        fcntl(err_pipe[0], F_SETPIPE_SZ, 4096);
        int out_pipe[2] = {-1, -1};
        int out = -1;
        if (k == kind::standard_output) {
            ASSERT_EQ(pipe(out_pipe), 0);
            out = out_pipe[1];
        } else {
            out = open("/dev/null", O_WRONLY);
        }
        const int reader = k == kind::fifo ? open(p.name.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        std::vector<std::string> args = {binary(), "-xv", media};
        if (!p.name.empty()) args.push_back(p.name);
        const pid_t pid = start(args, out, err_pipe[1], p.scratch, {}, w.ignored);
        close(out);
        close(err_pipe[1]);
        // Progress shows once some of the output has been written.
        bytes seen;
        mode_t temp_mode = 0;
        for (;;) {
            int64_t written = 0;
            if (k == kind::standard_output) {
                uint8_t buf[65536];
                const ssize_t n = read(out_pipe[0], buf, sizeof buf);
                ASSERT_GT(n, 0);
                seen.insert(seen.end(), buf, buf + n);
                written = static_cast<int64_t>(seen.size());
            } else {
                written = nameless_bytes(pid, &temp_mode);
                char buf[256];
                const ssize_t n = read(err_pipe[0], buf, sizeof buf); // lets the run go on
                ASSERT_GT(n, 0) << "the run ended before it was stopped";
            }
            if (written >= 262144) break;
        }
        if (k != kind::standard_output) {
            EXPECT_EQ(temp_mode, 0600u) << "the output being written is for its owner only";
            EXPECT_EQ(names_in(p.dir), before) << "a name appeared before the commit";
        }
        kill(pid, w.sig);
        drain(err_pipe[0]);
        close(err_pipe[0]);
        if (k == kind::standard_output) {
            const bytes rest = drain(out_pipe[0]);
            seen.insert(seen.end(), rest.begin(), rest.end());
            close(out_pipe[0]);
        }
        outcome o;
        if (reader >= 0) {
            o.fifo_bytes = read_fifo_until_exit(reader, pid, &o.status);
            close(reader);
        } else {
            o.status = wait_status(pid);
        }
        if (w.ignored) {
            EXPECT_EQ(o.status, 0);
            expect_outcome(p, k, o, before, payload, true, 0);
            continue;
        }
        EXPECT_EQ(o.status, 128 + w.sig);
        if (k == kind::standard_output) {
            EXPECT_TRUE(is_prefix_of(seen, payload));
            EXPECT_LT(seen.size(), payload.size());
            continue;
        }
        expect_outcome(p, k, o, before, payload, false, -1);
    }
}

// A FIFO gets its bytes at the commit; when its reader stops reading, the run
// waits on it, and a signal still ends it.
TEST(OutputFile, FifoWhoseReaderStallsCanStillBeStopped)
{
    const carriers &c = small_carriers();
    const output_place p = make_place(kind::fifo);
    const int reader = open(p.name.c_str(), O_RDONLY | O_NONBLOCK); // never read
    const int out = open("/dev/null", O_WRONLY);
    const pid_t pid = start({binary(), "-xq", c.full, p.name}, out, out, p.scratch);
    close(out);
    bool waiting = false;
    for (int tries = 0; tries < 20000 && !waiting; ++tries) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
        std::string now;
        std::getline(in, now);
        waiting = now.find("pipe_write") != std::string::npos;
        if (!waiting) usleep(500);
    }
    EXPECT_TRUE(waiting) << "the run did not wait on the FIFO";
    kill(pid, SIGINT);
    EXPECT_EQ(wait_status(pid), 128 + SIGINT);
    close(reader);
}

// A second account on the machine, while root extracts into a directory that
// account may write to (a sticky one, as /tmp): the output has no name it could
// open, and the descriptor's entry under /proc is not open to it either.
TEST(OutputFile, AnotherUserCannotReadTheOutputWhileItIsWritten)
{
    if (!have_runuser()) GTEST_SKIP() << "needs root and runuser (Debian package util-linux)";
    const std::string dir = temp_dir();
    const std::string media = put_file(dir, "big.wav", make_wav(16, 1, {40960000}, 13, false).file);
    const bytes payload = random_payload(8000000, 14);
    ASSERT_EQ(run_nimbrook({"-q", media, put_file(dir, "pay", payload)}).status, 0);
    const std::string shared = temp_dir();
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    int err_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    fcntl(err_pipe[0], F_SETPIPE_SZ, 4096);
    const int out = open("/dev/null", O_WRONLY);
    const pid_t pid = start({binary(), "-xv", media, shared + "/out"}, out, err_pipe[1], shared);
    close(out);
    close(err_pipe[1]);
    mode_t mode = 0;
    while (nameless_bytes(pid, &mode) < 262144) {
        char buf[256];
        ASSERT_GT(read(err_pipe[0], buf, sizeof buf), 0) << "the run ended before it was looked at";
    }
    const std::string look = "cat " + shell_quote(shared) + "/* " + shell_quote(shared) +
                             "/.[!.]* /proc/" + std::to_string(pid) +
                             "/fd/* 2>/dev/null | head -c 65536 | wc -c";
    const std::string cmd =
        "runuser -u nobody -- bash -c " + shell_quote(look) + " > " + shell_quote(dir + "/count");
    EXPECT_EQ(run_shell(cmd), 0);
    const bytes count = read_file(dir + "/count");
    EXPECT_EQ(std::string(count.begin(), count.end()), "0\n") << "another user read the output";
    kill(pid, SIGTERM);
    drain(err_pipe[0]);
    close(err_pipe[0]);
    EXPECT_EQ(wait_status(pid), 128 + SIGTERM);
    EXPECT_TRUE(names_in(shared).empty());
}

// An unprivileged user whose file lies in a directory it may not write to:
// no temporary file can go beside it, so it is written in place, and only at
// the commit.
TEST(OutputFile, UnwritableDirectoryWritesInPlaceAtTheCommit)
{
    if (!have_runuser()) GTEST_SKIP() << "needs root and runuser (Debian package util-linux)";
    const carriers &c = small_carriers();
    const std::string dir = temp_dir();
    const std::string locked = dir + "/locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    const std::string name = locked + "/out";
    write_file(name, old_bytes);
    ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(name.c_str(), 0600), 0);
    const std::string scratch = temp_dir();
    ASSERT_EQ(chmod(scratch.c_str(), 01777), 0);
    run_options as_nobody;
    as_nobody.prefix = {"runuser", "-u", "nobody", "--"};
    as_nobody.env = {"TMPDIR=" + scratch};
    chmod(c.dir.c_str(), 0755);
    for (const std::string &f : {c.clean, c.full, c.cut})
        chmod(f.c_str(), 0644);

    run_result r = run_nimbrook({"-qx", c.clean, name}, as_nobody);
    EXPECT_EQ(r.status, exit_no_hidden_data) << r.err;
    EXPECT_EQ(read_file(name), old_bytes);
    r = run_nimbrook({"-qx", c.cut, name}, as_nobody);
    EXPECT_EQ(r.status, exit_eof) << r.err;
    EXPECT_EQ(read_file(name), old_bytes);
    r = run_nimbrook({"-qx", c.full, name}, as_nobody);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(name), c.payload);
    EXPECT_EQ(mode_of(name), 0600u);
    EXPECT_EQ(names_in(locked), std::set<std::string>{"out"});
    EXPECT_TRUE(names_in(scratch).empty());
}

} // namespace
