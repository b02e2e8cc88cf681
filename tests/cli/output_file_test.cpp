// What an extraction leaves at its output name. A failed run (no hidden data,
// a truncated carrier, a write error, Ctrl-C) never destroys an existing file:
// it keeps its bytes, mode and links, and no temporary file stays behind. A
// name that did not exist holds what was extracted; a file that cannot be
// replaced by a rename is written in place, but only once hidden data are found.
#include "base/console.h"
#include "support/bmp_builder.h"
#include "support/capacity.h"
#include "support/cli.h"
#include "support/voc_builder.h"
#include "support/wav_builder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace nimbrook_test;
using nimbrook::exit_eof;
using nimbrook::exit_no_hidden_data;
using nimbrook::exit_write_failed;

namespace
{

const bytes old_bytes = {'p', 'r', 'e', 'c', 'i', 'o', 'u', 's', '\n'};
constexpr mode_t old_mode = 0640;

// A 16-bit carrier with payload hidden in it, and one whose bits decode to a
// length it cannot hold (the first seed that does, so the search is fixed).
struct carriers {
    std::string dir;
    std::string full;  // holds payload
    std::string cut;   // full, cut in the middle of the samples
    std::string clean; // no hidden data: status 9
    bytes payload;
};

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
        return k;
    }();
    return c;
}

// Names in dir that start with the temporary file's prefix.
std::vector<std::string> leftovers(const std::string &dir)
{
    std::vector<std::string> found;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return found;
    while (const dirent *e = readdir(d))
        if (std::strncmp(e->d_name, ".nimbrook-", 10) == 0) found.push_back(e->d_name);
    closedir(d);
    return found;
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
    std::string capture; // standard output of the run goes here
};

output_place make_place(kind k)
{
    output_place p;
    p.dir = temp_dir();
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
        p.target = p.dir + "/stdout";
        break;
    }
    return p;
}

// A child running argv (the program when argv starts with its arguments'
// wrapper, or the program itself) with standard output to out_fd, standard
// error to err_fd; ignore_hup starts it with SIGHUP ignored, as nohup does.
pid_t start(std::vector<std::string> argv_s, int out_fd, int err_fd, bool ignore_hup = false)
{
    std::vector<char *> argv;
    for (std::string &s : argv_s)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        if (ignore_hup) signal(SIGHUP, SIG_IGN);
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

// Runs an extraction of media into the place; for a FIFO the test is the
// reader, for standard output the capture file takes it. wrap runs in front
// (a shell that limits the file size).
struct outcome {
    int status = -1;
    bytes fifo_bytes; // what a FIFO's reader got
};

outcome extract_into(const output_place &p, kind k, const std::string &media,
                     const std::vector<std::string> &wrap = {})
{
    std::vector<std::string> argv = wrap;
    argv.push_back(binary());
    argv.push_back("-qx");
    argv.push_back(media);
    if (!p.name.empty()) argv.push_back(p.name);
    const int out = open((k == kind::standard_output ? p.target : p.dir + "/stdout").c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int err = open((p.dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const pid_t pid = start(argv, out, err);
    close(out);
    close(err);
    outcome o;
    if (k == kind::fifo) {
        const int r = open(p.name.c_str(), O_RDONLY);
        o.fifo_bytes = drain(r);
        close(r);
    }
    o.status = wait_status(pid);
    return o;
}

// Checks what a failed run left: an old file untouched, a new name holding at
// most a part of what was hidden, an in-place file or stream holding a part.
void expect_after_failure(const output_place &p, kind k, const outcome &o, const bytes &payload,
                          bool found_data)
{
    SCOPED_TRACE(kind_name(k));
    EXPECT_TRUE(leftovers(p.dir).empty()) << "a temporary file stayed behind";
    switch (k) {
    case kind::existing:
    case kind::symlink:
        EXPECT_EQ(read_file(p.target), old_bytes);
        EXPECT_EQ(mode_of(p.target), old_mode);
        if (k == kind::symlink) {
            struct stat st;
            ASSERT_EQ(lstat(p.name.c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode));
        }
        break;
    case kind::fresh:
    case kind::dangling_link:
        if (!found_data) {
            EXPECT_EQ(file_size(p.target), -1) << "nothing was found, nothing is created";
        } else {
            EXPECT_TRUE(is_prefix_of(read_file(p.target), payload));
            const mode_t mask = umask(0);
            umask(mask);
            EXPECT_EQ(mode_of(p.target), 0666 & ~mask);
        }
        if (k == kind::dangling_link) {
            struct stat st;
            ASSERT_EQ(lstat(p.name.c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode));
        }
        break;
    case kind::hard_link:
        if (!found_data)
            EXPECT_EQ(read_file(p.name), old_bytes);
        else
            EXPECT_TRUE(is_prefix_of(read_file(p.name), payload));
        EXPECT_EQ(read_file(p.other), read_file(p.name)) << "the links stay one file";
        EXPECT_EQ(mode_of(p.name), old_mode);
        break;
    case kind::fifo:
        EXPECT_TRUE(found_data || o.fifo_bytes.empty());
        EXPECT_TRUE(is_prefix_of(o.fifo_bytes, payload));
        break;
    case kind::standard_output:
        EXPECT_TRUE(found_data || read_file(p.target).empty());
        EXPECT_TRUE(is_prefix_of(read_file(p.target), payload));
        break;
    }
}

const kind every_kind[] = {kind::existing,  kind::fresh, kind::symlink,        kind::dangling_link,
                           kind::hard_link, kind::fifo,  kind::standard_output};

TEST(OutputFile, NoHiddenDataTouchesNothing)
{
    const carriers &c = small_carriers();
    for (kind k : every_kind) {
        const output_place p = make_place(k);
        const outcome o = extract_into(p, k, c.clean);
        EXPECT_EQ(o.status, exit_no_hidden_data) << kind_name(k);
        EXPECT_EQ(read_file(p.dir + "/stderr"),
                  bytes(no_data_message.begin(), no_data_message.end()));
        expect_after_failure(p, k, o, c.payload, false);
    }
}

TEST(OutputFile, TruncatedCarrierKeepsOldFilesAndGivesNewOnesTheFragment)
{
    const carriers &c = small_carriers();
    for (kind k : every_kind) {
        const output_place p = make_place(k);
        const outcome o = extract_into(p, k, c.cut);
        EXPECT_EQ(o.status, exit_eof) << kind_name(k);
        expect_after_failure(p, k, o, c.payload, true);
        if (k == kind::fresh) {
            EXPECT_GT(file_size(p.name), 0) << "a truncated carrier still yields what it holds";
        }
    }
}

// A file-size limit makes the writes of a regular file fail (EFBIG): status 13.
// A FIFO knows no such limit, so it is not in this row.
TEST(OutputFile, WriteErrorKeepsOldFiles)
{
    const carriers &c = small_carriers();
    const std::vector<std::string> limited = {"bash", "-c",
                                              "ulimit -f 64; trap '' XFSZ; exec \"$@\"", "limited"};
    for (kind k : every_kind) {
        if (k == kind::fifo) continue;
        const output_place p = make_place(k);
        const outcome o = extract_into(p, k, c.full, limited);
        EXPECT_EQ(o.status, exit_write_failed) << kind_name(k);
        expect_after_failure(p, k, o, c.payload, true);
    }
}

TEST(OutputFile, SuccessReplacesTheFileAndKeepsModeLinksAndOwner)
{
    const carriers &c = small_carriers();
    for (kind k : every_kind) {
        SCOPED_TRACE(kind_name(k));
        const output_place p = make_place(k);
        if (k == kind::existing && getuid() == 0) {
            // Root may hand the new file to the old one's owner.
            ASSERT_EQ(chown(p.name.c_str(), 65534, 65534), 0);
        }
        const outcome o = extract_into(p, k, c.full);
        ASSERT_EQ(o.status, 0);
        EXPECT_TRUE(leftovers(p.dir).empty());
        if (k == kind::fifo) {
            EXPECT_EQ(o.fifo_bytes, c.payload);
            continue;
        }
        EXPECT_EQ(read_file(p.target), c.payload);
        if (k != kind::fresh && k != kind::dangling_link && k != kind::standard_output) {
            EXPECT_EQ(mode_of(p.target), old_mode);
        }
        if (k == kind::hard_link) {
            EXPECT_EQ(read_file(p.other), c.payload);
        }
        if (k == kind::symlink || k == kind::dangling_link) {
            struct stat st;
            ASSERT_EQ(lstat(p.name.c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode));
        }
        if (k == kind::existing && getuid() == 0) {
            struct stat st;
            ASSERT_EQ(stat(p.name.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 65534u);
            EXPECT_EQ(st.st_gid, 65534u);
        }
    }
}

// A large extraction stopped by SIGINT, SIGTERM or SIGHUP half-way. The run
// reports its progress on standard error at -v, which is a pipe the test
// leaves unread once the output has grown: the program cannot finish before
// the signal arrives, whatever the speed of the machine.
TEST(OutputFile, SignalMidExtractionLeavesOldFileIntact)
{
    const std::string dir = temp_dir();
    // 16-bit carrier of 4000 chunks of 10240 bytes: progress writes outgrow
    // any pipe buffer long before the end.
    const std::string media = put_file(dir, "big.wav", make_wav(16, 1, {40960000}, 11, false).file);
    const bytes payload = random_payload(8000000, 12);
    const std::string pay = put_file(dir, "pay", payload);
    ASSERT_EQ(run_nimbrook({"-q", media, pay}).status, 0);

    struct row {
        kind k;
        int sig;
        bool ignored; // the caller ignores it (nohup): the run must go on to its end
    };
    const row rows[] = {{kind::existing, SIGINT, false},        {kind::fresh, SIGTERM, false},
                        {kind::symlink, SIGHUP, false},         {kind::hard_link, SIGINT, false},
                        {kind::standard_output, SIGINT, false}, {kind::existing, SIGHUP, true}};
    for (const row &w : rows) {
        const kind k = w.k;
        const int sig = w.sig;
        SCOPED_TRACE(std::string(kind_name(k)) + ", " + strsignal(sig));
        const output_place p = make_place(k);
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
        std::vector<std::string> args = {binary(), "-xv", media};
        if (!p.name.empty()) args.push_back(p.name);
        const pid_t pid = start(args, out, err_pipe[1], w.ignored);
        close(out);
        close(err_pipe[1]);
        // Progress shows once some of the output has been written.
        bytes seen;
        for (;;) {
            int64_t written = 0;
            if (k == kind::standard_output) {
                uint8_t buf[65536];
                const ssize_t n = read(out_pipe[0], buf, sizeof buf);
                ASSERT_GT(n, 0);
                seen.insert(seen.end(), buf, buf + n);
                written = static_cast<int64_t>(seen.size());
            } else {
                const std::vector<std::string> temps = leftovers(p.dir);
                if (!temps.empty()) written = file_size(p.dir + "/" + temps[0]);
                if (k == kind::hard_link && file_size(p.name) != 9) written = file_size(p.name);
                char buf[256];
                const ssize_t n = read(err_pipe[0], buf, sizeof buf); // lets the run go on
                ASSERT_GT(n, 0) << "the run ended before it was stopped";
            }
            if (written >= 262144) break;
        }
        kill(pid, sig);
        if (w.ignored) {
            drain(err_pipe[0]);
            close(err_pipe[0]);
            EXPECT_EQ(wait_status(pid), 0);
            EXPECT_EQ(read_file(p.name), payload);
            EXPECT_TRUE(leftovers(p.dir).empty());
            continue;
        }
        if (k == kind::standard_output) {
            const bytes rest = drain(out_pipe[0]);
            seen.insert(seen.end(), rest.begin(), rest.end());
            close(out_pipe[0]);
        }
        EXPECT_EQ(wait_status(pid), 128 + sig);
        close(err_pipe[0]);
        outcome o;
        o.status = 128 + sig;
        if (k == kind::standard_output) {
            EXPECT_TRUE(is_prefix_of(seen, payload));
            EXPECT_LT(seen.size(), payload.size());
            continue;
        }
        expect_after_failure(p, k, o, payload, true);
    }
}

// An unprivileged user whose file lies in a directory it may not write to:
// no temporary file can go beside it, so it is written in place, and only
// once hidden data are found.
TEST(OutputFile, UnwritableDirectoryWritesInPlace)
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
    run_options as_nobody;
    as_nobody.prefix = {"runuser", "-u", "nobody", "--"};
    chmod(c.dir.c_str(), 0755);
    chmod(c.clean.c_str(), 0644);
    chmod(c.full.c_str(), 0644);

    run_result r = run_nimbrook({"-qx", c.clean, name}, as_nobody);
    EXPECT_EQ(r.status, exit_no_hidden_data) << r.err;
    EXPECT_EQ(read_file(name), old_bytes);
    r = run_nimbrook({"-qx", c.full, name}, as_nobody);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(name), c.payload);
    EXPECT_EQ(mode_of(name), 0600u);
    EXPECT_TRUE(leftovers(locked).empty());
}

} // namespace
