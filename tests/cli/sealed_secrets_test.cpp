// What a running -p process leaves for others to find, looked at while it
// waits: a copy of a payload from standard input is sealed before it reaches a
// disk, and lies in TMPDIR, as does a PNG picture's samples file, both
// nameless and the owner's alone; from the passphrase on, the process writes no core
// file and is not open to another user, and the passphrase is gone from its
// environment.
#include "formats/png.h"
#include "front/seal.h"
#include "support/capacity.h"
#include "support/cli.h"
#include "support/png_builder.h"
#include "support/wav_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace nimbrook_test;

namespace
{

const std::string passphrase = "correct horse battery";

// A child running the program with args, standard input from in_fd and
// standard error to err_fd, TMPDIR at tmpdir and the passphrase in the
// variable; run_as (a user name) starts it through runuser.
pid_t start_sealed(const std::vector<std::string> &args, int in_fd, int err_fd,
                   const std::string &tmpdir, const char *run_as = nullptr)
{
    std::vector<std::string> argv_s;
    if (run_as != nullptr) argv_s = {"runuser", "-u", run_as, "--"};
    argv_s.push_back(binary());
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv = argv_of(argv_s);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open("/dev/null", O_WRONLY);
        dup2(in_fd, 0);
        dup2(out, 1);
        dup2(err_fd, 2);
        setenv("TMPDIR", tmpdir.c_str(), 1);
        setenv("NIMBROOK_PASSPHRASE", passphrase.c_str(), 1);
        // Core files as large as allowed, so that the program's own limit shows.
        struct rlimit core;
        getrlimit(RLIMIT_CORE, &core);
        core.rlim_cur = core.rlim_max;
        setrlimit(RLIMIT_CORE, &core);
        alarm(120);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The program's own process: pid itself, or the child runuser started.
pid_t program_of(pid_t pid)
{
    for (int tries = 0; tries < 5000; ++tries) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "nimbrook") return pid;
        std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                               "/children");
        pid_t child = 0;
        if (children >> child) {
            std::ifstream c("/proc/" + std::to_string(child) + "/comm");
            std::getline(c, name);
            if (name == "nimbrook") return child;
        }
        usleep(1000);
    }
    return -1;
}

// 1 once process pid waits in the system call named by its wchan, or has gone.
bool waits_in(pid_t pid, const std::string &wchan)
{
    for (int tries = 0; tries < 20000; ++tries) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
        std::string now;
        if (!std::getline(in, now)) return false;
        if (now.find(wchan) != std::string::npos) return true;
        usleep(500);
    }
    return false;
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The child's open files that have no name: where each one lies (the link
// text of its descriptor) and its bytes; modes (when given) gets their modes.
std::vector<std::pair<std::string, bytes>> nameless_files(pid_t pid,
                                                          std::vector<mode_t> *modes = nullptr)
{
    std::vector<std::pair<std::string, bytes>> found;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fds.c_str());
    if (d == nullptr) return found;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string entry = fds + "/" + e->d_name;
        struct stat st;
        if (stat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 0) continue;
        char link[4096] = {};
        if (readlink(entry.c_str(), link, sizeof link - 1) < 0) continue;
        found.emplace_back(link, read_file(entry));
        if (modes != nullptr) modes->push_back(st.st_mode & 07777);
    }
    closedir(d);
    return found;
}

bool contains(const bytes &haystack, const bytes &needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

void write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

class SealedSecrets : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (!nimbrook::seal_available())
            GTEST_SKIP() << "built without libsodium (Debian package libsodium-dev)";
    }
};

// The copy of standard input is looked at while the program waits for the
// rest of the payload on the pipe.
TEST_F(SealedSecrets, PayloadFromStandardInputIsSealedBeforeItReachesTheScratchFile)
{
    const std::string dir = temp_dir();
    const std::string scratch = temp_dir();
    const media_case cover = make_wav(16, 2, {8000000}, 21, false);
    const std::string media = put_file(dir, "cover.wav", cover.file);
    const bytes payload = random_payload(300000, 22);
    int in_pipe[2];
    ASSERT_EQ(pipe2(in_pipe, O_CLOEXEC), 0); // the child keeps no write end open
    const int err = open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = start_sealed({"-pq", media}, in_pipe[0], err, scratch);
    close(in_pipe[0]);
    close(err);
    const size_t first = 200000;
    write_all(in_pipe[1], payload.data(), first);
    // The copy has taken what was written: nothing is left in the pipe.
    std::vector<std::pair<std::string, bytes>> files;
    for (int tries = 0; tries < 20000; ++tries) {
        files = nameless_files(pid);
        if (!files.empty() && files[0].second.size() >= 196608) break;
        usleep(500);
    }
    ASSERT_FALSE(files.empty()) << "no copy of the payload open";
    for (const auto &f : files) {
        SCOPED_TRACE(f.first);
        EXPECT_EQ(f.first.rfind(scratch + "/", 0), 0u) << "the copy is not in TMPDIR";
        EXPECT_GE(f.second.size(), 196608u);
        for (size_t at = 0; at + 64 <= first; at += 65536)
            EXPECT_FALSE(contains(f.second, bytes(payload.begin() + static_cast<long>(at),
                                                  payload.begin() + static_cast<long>(at) + 64)))
                << "payload bytes at " << at << " in the clear";
    }
    EXPECT_TRUE(names_in(scratch).empty()) << "the copy has a name in TMPDIR";
    write_all(in_pipe[1], payload.data() + first, payload.size() - first);
    close(in_pipe[1]);
    int w = 0;
    waitpid(pid, &w, 0);
    EXPECT_TRUE(WIFEXITED(w) && WEXITSTATUS(w) == 0) << read_text(dir + "/err");
    EXPECT_TRUE(names_in(scratch).empty());
    run_options env;
    env.env = {"NIMBROOK_PASSPHRASE=" + passphrase};
    const run_result back = run_nimbrook({"-xpq", media}, env);
    EXPECT_EQ(back.status, 0);
    EXPECT_TRUE(bytes(back.out.begin(), back.out.end()) == payload);
}

// A PNG picture is hidden into through a samples file made before the
// payload is read: while the program waits for the payload on the pipe, the
// samples file and the payload's copy both lie in TMPDIR without a name, mode
// 0600.
TEST_F(SealedSecrets, PictureSamplesFileLiesNamelessInTmpdir)
{
    if (!nimbrook::png_available()) GTEST_SKIP() << "built without libpng (libpng-dev)";
    const std::string dir = temp_dir();
    const std::string scratch = temp_dir();
    const bytes cover = build_png(make_png_picture(2, 8, 200, 150, 25));
    const std::string media = put_file(dir, "cover.png", cover);
    const bytes payload = random_payload(5000, 26);
    int in_pipe[2];
    ASSERT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
    const int err = open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = start_sealed({"-pq", media}, in_pipe[0], err, scratch);
    close(in_pipe[0]);
    close(err);
    write_all(in_pipe[1], payload.data(), 1000);
    std::vector<std::pair<std::string, bytes>> files;
    std::vector<mode_t> modes;
    for (int tries = 0; tries < 20000 && files.size() < 2; ++tries) {
        modes.clear();
        files = nameless_files(pid, &modes);
        usleep(500);
    }
    EXPECT_EQ(files.size(), 2u) << "the samples file and the payload's copy";
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].first);
        EXPECT_EQ(files[i].first.rfind(scratch + "/", 0), 0u) << "not in TMPDIR";
        EXPECT_EQ(modes[i], 0600u);
    }
    EXPECT_TRUE(names_in(scratch).empty());
    write_all(in_pipe[1], payload.data() + 1000, payload.size() - 1000);
    close(in_pipe[1]);
    int w = 0;
    waitpid(pid, &w, 0);
    EXPECT_TRUE(WIFEXITED(w) && WEXITSTATUS(w) == 0) << read_text(dir + "/err");
    EXPECT_TRUE(names_in(scratch).empty());
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"cover.png", "err"}));
    run_options env;
    env.env = {"NIMBROOK_PASSPHRASE=" + passphrase};
    const run_result back = run_nimbrook({"-xpq", media}, env);
    EXPECT_EQ(back.status, 0);
    EXPECT_TRUE(bytes(back.out.begin(), back.out.end()) == payload);
}

// Run as an unprivileged user, so that the files under /proc show whether the
// process can be dumped: they belong to root when it cannot. The extraction
// waits, passphrase read, for a reader of its output FIFO.
TEST_F(SealedSecrets, RunningProcessWritesNoCoreAndHoldsNoPassphraseInItsEnvironment)
{
    if (!have_runuser()) GTEST_SKIP() << "needs root and runuser (Debian package util-linux)";
    const std::string dir = temp_dir();
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    const std::string scratch = temp_dir();
    ASSERT_EQ(chmod(scratch.c_str(), 01777), 0);
    const std::string media = put_file(dir, "cover.wav", make_wav(16, 2, {400000}, 23, false).file);
    const bytes payload = random_payload(20000, 24);
    run_options env;
    env.env = {"NIMBROOK_PASSPHRASE=" + passphrase};
    ASSERT_EQ(run_nimbrook({"-pq", media, put_file(dir, "pay", payload)}, env).status, 0);
    chmod(media.c_str(), 0644);
    const std::string fifo = dir + "/out";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(chmod(fifo.c_str(), 0666), 0);
    const int in = open("/dev/null", O_RDONLY);
    const int err = open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = start_sealed({"-xpq", media, fifo}, in, err, scratch, "nobody");
    close(in);
    close(err);
    const pid_t prog = program_of(pid);
    ASSERT_GT(prog, 0);
    ASSERT_TRUE(waits_in(prog, "wait_for_partner")) << read_text(dir + "/err");
    const std::string proc = "/proc/" + std::to_string(prog);
    const std::string environ_text = read_text(proc + "/environ");
    EXPECT_NE(environ_text.find("NIMBROOK_PASSPHRASE="), std::string::npos);
    EXPECT_EQ(environ_text.find(passphrase), std::string::npos) << "the passphrase is still there";
    EXPECT_NE(read_text(proc + "/limits").find("Max core file size        0"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat((proc + "/environ").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the process can be dumped (its /proc files are its owner's)";
    const int reader = open(fifo.c_str(), O_RDONLY);
    bytes got;
    uint8_t buf[65536];
    for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;)
        got.insert(got.end(), buf, buf + n);
    close(reader);
    int w = 0;
    waitpid(pid, &w, 0);
    EXPECT_TRUE(WIFEXITED(w) && WEXITSTATUS(w) == 0) << read_text(dir + "/err");
    EXPECT_TRUE(got == payload);
}

} // namespace
