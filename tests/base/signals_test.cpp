// The threads a run starts leave the signals sent to the process to the
// thread that makes its files: a hold of that thread would not keep a signal
// from ending the run through another one.
#include "base/signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <pthread.h>

namespace
{

void *own_mask(void *mask)
{
    pthread_sigmask(SIG_BLOCK, nullptr, static_cast<sigset_t *>(mask));
    return nullptr;
}

TEST(Signals, StartedThreadTakesNoSignalSentToTheProcess)
{
    sigset_t caller_before, caller_after, thread_mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &caller_before);
    pthread_t t;
    ASSERT_EQ(nimbrook::signals_start_thread(&t, own_mask, &thread_mask), 0);
    pthread_join(t, nullptr);
    pthread_sigmask(SIG_BLOCK, nullptr, &caller_after);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGPIPE, SIGXCPU}) {
        EXPECT_EQ(sigismember(&thread_mask, sig), 1) << strsignal(sig);
        EXPECT_EQ(sigismember(&caller_after, sig), sigismember(&caller_before, sig))
            << "the caller's mask changed: " << strsignal(sig);
    }
    // A fault the thread raises itself is its own, caught by the handlers.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        EXPECT_EQ(sigismember(&thread_mask, sig), 0) << strsignal(sig);
}

} // namespace
