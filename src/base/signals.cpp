// Terminating signals during a run: the handlers that remove a named
// temporary file, the making of such a file out of their reach, the threads
// that take no signal, and the hold from the moment a file takes its final
// name.
// Its statics keep the file (doomed_path, doomed_live), the handlers put in
// place (signals_caught) and the mask before the hold (signals_held,
// mask_before); signals_reset puts them back.
#include "base/signals.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace nimbrook
{

// The handler reads these two: the path is set before the handlers go in.
static const char *volatile doomed_path;
static volatile sig_atomic_t doomed_live; // 1 while doomed_path names the file
static int32_t signals_caught;            // bit i: caught_signals[i] has the handler
static int32_t signals_held;              // 1: every signal blocked (mask_before)
static sigset_t mask_before;

// Signals that end a run by default.
static const int caught_signals[] = {SIGHUP,  SIGINT,  SIGQUIT,  SIGILL,    SIGTRAP, SIGABRT,
                                     SIGBUS,  SIGFPE,  SIGUSR1,  SIGSEGV,   SIGUSR2, SIGPIPE,
                                     SIGALRM, SIGTERM, SIGXCPU,  SIGVTALRM, SIGPROF, SIGIO,
                                     SIGPWR,  SIGSYS,  SIGSTKFLT};
constexpr int32_t caught_count = sizeof caught_signals / sizeof caught_signals[0];

// Only async-signal-safe calls: the file is removed, then the signal ends the
// run as it would have without the handler.
static void on_signal(int sig)
{
    if (doomed_live) {
        doomed_live = 0;
        unlink(doomed_path);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void signals_remove_on_end(const char *path)
{
    doomed_path = path;
    doomed_live = 1;
    for (int32_t i = 0; i < caught_count; ++i) {
        if (signals_caught & (1 << i)) continue;
        struct sigaction old;
        if (sigaction(caught_signals[i], nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction act;
        std::memset(&act, 0, sizeof act);
        act.sa_handler = on_signal;
        sigfillset(&act.sa_mask);
        if (sigaction(caught_signals[i], &act, nullptr) == 0) signals_caught |= 1 << i;
    }
}

int signals_make_file(char *name, int32_t keep_name)
{
    sigset_t all, before;
    sigfillset(&all);
    const int32_t blocked = pthread_sigmask(SIG_BLOCK, &all, &before) == 0;
    const int fd = mkostemp(name, O_CLOEXEC);
    const int made = errno;
    if (fd >= 0) {
        if (keep_name)
            signals_remove_on_end(name);
        else
            unlink(name);
    }
    // A signal that came meanwhile is taken here, by the handler if the file
    // is kept.
    if (blocked) pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = made;
    return fd;
}

int signals_start_thread(pthread_t *thread, void *(*body)(void *), void *arg)
{
    // A new thread starts with its creator's mask. The faults a thread raises
    // by itself stay its own: blocked, they would end the run past the
    // handlers.
    sigset_t all, before;
    sigfillset(&all);
    static const int own_faults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};
    for (int sig : own_faults)
        sigdelset(&all, sig);
    const int32_t blocked = pthread_sigmask(SIG_BLOCK, &all, &before) == 0;
    const int failed = pthread_create(thread, nullptr, body, arg);
    if (blocked) pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return failed;
}

void signals_file_live(int32_t live)
{
    doomed_live = live;
}

void signals_release()
{
    for (int32_t i = 0; i < caught_count; ++i)
        if (signals_caught & (1 << i)) signal(caught_signals[i], SIG_DFL);
    signals_caught = 0;
    doomed_live = 0;
    doomed_path = nullptr;
}

void signals_hold()
{
    if (signals_held) return;
    sigset_t all;
    sigfillset(&all);
    if (sigprocmask(SIG_BLOCK, &all, &mask_before) == 0) signals_held = 1;
}

void signals_reset()
{
    if (signals_held) sigprocmask(SIG_SETMASK, &mask_before, nullptr);
    signals_held = 0;
    signals_release();
}

} // namespace nimbrook
