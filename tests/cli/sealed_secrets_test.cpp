// What a running -p process leaves for others to find. It is looked at half-way
// through a large run, held there by its progress output on a pipe the test
// stops reading: the copy of a payload from standard input is sealed before it
// reaches a disk, and in TMPDIR; the process writes no core file and is not
// open to another user; the passphrase is gone from its environment.
#include "front/seal.h"
#include "support/cli.h"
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

// A child running the program with args, standard input from in_path,
// standard error to err_fd, TMPDIR at tmpdir and the passphrase in the
// variable; run_as (a user name) starts it through runuser.
pid_t start_sealed(const std::vector<std::string> &args, const std::string &in_path, int err_fd,
                   const std::string &tmpdir, const char *run_as = nullptr)
{
    std::vector<std::string> argv_s;
    if (run_as != nullptr) argv_s = {"runuser", "-u", run_as, "--"};
    argv_s.push_back(binary());
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : argv_s)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open(in_path.c_str(), O_RDONLY);
        const int out = open("/dev/null", O_WRONLY);
        dup2(in, 0);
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
    for (int tries = 0; tries < 2000; ++tries) {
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

// Reads the error pipe until the run is in its main loop (its progress shows).
void wait_for_progress(int err_fd)
{
    std::string seen;
    while (seen.find("... ") == std::string::npos || seen.size() < 2048) {
        char buf[256];
        const ssize_t n = read(err_fd, buf, sizeof buf);
        ASSERT_GT(n, 0) << "the run ended before it was looked at: " << seen;
        seen.append(buf, static_cast<size_t>(n));
    }
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The child's open files that have no name: where each one lies (the link
// text of its descriptor) and its bytes.
std::vector<std::pair<std::string, bytes>> nameless_files(pid_t pid)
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
    }
    closedir(d);
    return found;
}

bool contains(const bytes &haystack, const bytes &needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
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

TEST_F(SealedSecrets, PayloadFromStandardInputIsSealedBeforeItReachesTheScratchFile)
{
    const std::string dir = temp_dir();
    const std::string scratch = temp_dir();
    const std::string media = put_file(dir, "big.wav", make_wav(16, 1, {40960000}, 21, false).file);
    const bytes payload = random_payload(3000000, 22);
    const std::string in = put_file(dir, "in", payload);
    int err_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    fcntl(err_pipe[0], F_SETPIPE_SZ, 4096);
    const pid_t pid = start_sealed({"-pv", media}, in, err_pipe[1], scratch);
    close(err_pipe[1]);
    wait_for_progress(err_pipe[0]);

    const auto files = nameless_files(pid);
    ASSERT_FALSE(files.empty()) << "no copy of the payload open";
    for (const auto &f : files) {
        SCOPED_TRACE(f.first);
        EXPECT_EQ(f.first.rfind(scratch + "/", 0), 0u) << "the copy is not in TMPDIR";
        EXPECT_EQ(static_cast<int64_t>(f.second.size()),
                  static_cast<int64_t>(payload.size()) + 40 + 17 * (3000000 / 65536 + 1));
        EXPECT_FALSE(contains(f.second, bytes(payload.begin(), payload.begin() + 64)))
            << "the payload in the clear";
        EXPECT_FALSE(contains(f.second, bytes(payload.end() - 64, payload.end())));
    }
    DIR *h = opendir(scratch.c_str());
    int names = 0;
    while (const dirent *e = readdir(h))
        names += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
    closedir(h);
    EXPECT_EQ(names, 0) << "the copy has a name in TMPDIR";
    std::string rest;
    char buf[4096];
    for (ssize_t n; (n = read(err_pipe[0], buf, sizeof buf)) > 0;)
        rest.append(buf, static_cast<size_t>(n));
    close(err_pipe[0]);
    int w = 0;
    waitpid(pid, &w, 0);
    EXPECT_TRUE(WIFEXITED(w) && WEXITSTATUS(w) == 0)
        << rest.substr(rest.size() > 300 ? rest.size() - 300 : 0);
}

// Run as an unprivileged user, so that the files under /proc show whether the
// process can be dumped: they belong to root when it cannot.
TEST_F(SealedSecrets, RunningProcessWritesNoCoreAndHoldsNoPassphraseInItsEnvironment)
{
    if (!have_runuser()) GTEST_SKIP() << "needs root and runuser (Debian package util-linux)";
    const std::string dir = temp_dir();
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    const std::string scratch = temp_dir();
    ASSERT_EQ(chmod(scratch.c_str(), 01777), 0);
    const std::string media = put_file(dir, "big.wav", make_wav(16, 1, {40960000}, 23, false).file);
    const bytes payload = random_payload(2000000, 24);
    run_options env;
    env.env = {"NIMBROOK_PASSPHRASE=" + passphrase};
    ASSERT_EQ(run_nimbrook({"-pq", media, put_file(dir, "pay", payload)}, env).status, 0);
    chmod(media.c_str(), 0666);
    struct row {
        const char *name;
        std::vector<std::string> args;
    };
    const row rows[] = {{"extraction", {"-xpv", media, dir + "/out"}},
                        {"hiding", {"-pv", media, dir + "/pay"}}};
    chmod((dir + "/pay").c_str(), 0644);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        int err_pipe[2];
        ASSERT_EQ(pipe(err_pipe), 0);
        fcntl(err_pipe[0], F_SETPIPE_SZ, 4096);
        const pid_t pid = start_sealed(r.args, "/dev/null", err_pipe[1], scratch, "nobody");
        close(err_pipe[1]);
        wait_for_progress(err_pipe[0]);
        const pid_t prog = program_of(pid);
        ASSERT_GT(prog, 0);
        const std::string proc = "/proc/" + std::to_string(prog);
        const std::string environ_text = read_text(proc + "/environ");
        EXPECT_EQ(environ_text.find("NIMBROOK_PASSPHRASE=" + passphrase), std::string::npos);
        EXPECT_EQ(environ_text.find(passphrase), std::string::npos);
        EXPECT_NE(read_text(proc + "/limits").find("Max core file size        0"),
                  std::string::npos);
        struct stat st;
        ASSERT_EQ(stat((proc + "/environ").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << "the process can be dumped (its /proc files are its owner's)";
        kill(prog, SIGKILL);
        char rest[4096];
        while (read(err_pipe[0], rest, sizeof rest) > 0) {
        }
        close(err_pipe[0]);
        int w = 0;
        waitpid(pid, &w, 0);
    }
    EXPECT_EQ(file_size(dir + "/out"), -1);
}

} // namespace
