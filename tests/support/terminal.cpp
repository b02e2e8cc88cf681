// The pseudo-terminal runner of the tests.
#include "support/terminal.h"
#include "support/cli.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nimbrook_test
{

namespace
{

// Plays a scripted dialogue with the program on a pseudo-terminal and collects its screen and
// status. The child swaps chosen streams for files, sets its environment and becomes the program,
// while the parent alternates between typing the answers that are due and reading more output. A
// failed redirection leaves through _exit, so the forked copy never runs the test process's exit
// handlers.
void redirect(const std::string &path, int fd, int flags)
{
    if (path.empty()) return;
    const int f = open(path.c_str(), flags, 0666);
    if (f < 0) _exit(126);
    dup2(f, fd);
    close(f);
}

} // namespace

terminal_result run_on_pty(const std::vector<std::string> &args, const std::vector<typed> &steps,
                           const terminal_options &options)
{
    std::vector<std::string> argv_s = {binary()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv = argv_of(argv_s);

    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    terminal_result t;
    if (pid < 0) return t;
    if (pid == 0) {
        redirect(options.stdin_path, 0, O_RDONLY);
        redirect(options.stdout_path, 1, O_WRONLY | O_CREAT | O_TRUNC);
        redirect(options.stderr_path, 2, O_WRONLY | O_CREAT | O_TRUNC);
        unsetenv("NIMBROOK_PASSPHRASE");
        for (const std::string &e : options.env)
            putenv(const_cast<char *>(e.c_str()));
        // The alarm outlives execv, so a program that hangs is ended by SIGALRM and the wait below
        // can finish.
        alarm(60);
        execv(argv[0], argv.data());
        _exit(127);
    }
    size_t step = 0;
    size_t seen = 0; // the screen up to here answered the steps so far
    for (;;) {
        while (step < steps.size()) {
            // Searching from seen keeps one showing of a prompt from answering two steps that wait
            // for the same text. A prompt split over two reads is still found, as the whole screen
            // is kept.
            const size_t at =
                steps[step].after.empty() ? seen : t.screen.find(steps[step].after, seen);
            if (at == std::string::npos) break;
            seen = at + steps[step].after.size();
            const std::string &keys = steps[step++].keys;
            if (write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) break;
        }
        pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) break;
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // EIO once the child has gone
        t.screen.append(buf, static_cast<size_t>(n));
    }
    // The status is taken before master closes, because closing it hangs up the child's terminal.
    t.status = wait_status(pid);
    close(master);
    return t;
}

std::string as_on_screen(const std::string &text)
{
    std::string s;
    for (char c : text) {
        if (c == '\n') s += '\r';
        s += c;
    }
    return s;
}

} // namespace nimbrook_test
