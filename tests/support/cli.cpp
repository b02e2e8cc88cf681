// Child-process runner and file helpers for the command-line tests.
#include "support/cli.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nimbrook_test
{

namespace
{

std::string slurp_fd(int fd)
{
    std::string s;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}

std::string base_temp()
{
    static std::string base;
    if (base.empty()) {
        char tmpl[] = "/tmp/nimbrook-test-XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (d == nullptr) std::abort();
        base = d;
        // The directory is world-writable so that tests may run the tool as another user.
        chmod(base.c_str(), 01777);
        static std::string to_remove = base;
        static pid_t creator = getpid();
        std::atexit([] {
            // Forked children (death tests) run exit handlers too: only the creator cleans up.
            if (getpid() != creator) return;
            const std::string cmd = "rm -rf '" + to_remove + "'";
            if (std::system(cmd.c_str()) != 0) {
            }
        });
    }
    return base;
}

} // namespace

std::string temp_dir()
{
    static int counter;
    const std::string d =
        base_temp() + "/d" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    mkdir(d.c_str(), 0777);
    chmod(d.c_str(), 0777);
    return d;
}

run_result run_nimbrook(const std::vector<std::string> &args, const run_options &options)
{
    const std::string dir = temp_dir();
    const std::string in_path = options.stdin_path.empty() ? dir + "/stdin" : options.stdin_path;
    if (options.stdin_data != nullptr) write_file(in_path, *options.stdin_data);
    const std::string out_path =
        options.stdout_path.empty() ? dir + "/stdout" : options.stdout_path;
    const std::string err_path = dir + "/stderr";

    std::vector<std::string> argv_s = options.prefix;
    argv_s.push_back(NIMBROOK_BIN);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : argv_s)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        const bool have_in = options.stdin_data != nullptr || !options.stdin_path.empty();
        const int in = open(have_in ? in_path.c_str() : "/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        close(in);
        close(out);
        close(err);
        if (options.close_stdin) close(0);
        if (options.close_stdout) close(1);
        if (options.close_stderr) close(2);
        unsetenv("NIMBROOK_PASSPHRASE");
        for (const std::string &e : options.env)
            putenv(const_cast<char *>(e.c_str()));
        if (options.no_terminal) setsid();
        alarm(static_cast<unsigned>(options.timeout_seconds));
        execvp(argv[0], argv.data());
        _exit(127);
    }
    run_result r;
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus))
        r.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        r.status = 128 + WTERMSIG(wstatus);
    if (options.stdout_path.empty()) {
        const bytes out = read_file(out_path);
        r.out.assign(out.begin(), out.end());
    }
    const bytes err = read_file(err_path);
    r.err.assign(err.begin(), err.end());
    return r;
}

bytes read_file(const std::string &path)
{
    bytes data;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return data;
    const std::string s = slurp_fd(fd);
    close(fd);
    data.assign(s.begin(), s.end());
    return data;
}

void write_file(const std::string &path, const bytes &data)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) std::abort();
    std::fclose(f);
}

bytes random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    bytes b(n);
    for (uint8_t &x : b)
        x = static_cast<uint8_t>(gen());
    return b;
}

bool tool_available(const char *name)
{
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

} // namespace nimbrook_test
