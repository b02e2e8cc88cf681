// Reads the passphrase of -p. Owns the buffers that hold it and its
// confirmation (passphrase_buf, confirm_buf) and its length (passphrase_len),
// wiped as soon as the key is derived and before every error ending here, what
// guard_process changed in the process (process_guarded, dumpable_before,
// core_before; put back by passphrase_reset), and
// the terminal while the prompt waits (passphrase_tty and prompt_shown, put
// back by passphrase_reset; the saved modes tty_saved, tty_quiet and the
// handlers prompt_old are filled before the prompt's signal handler can read
// them).
#include "front/passphrase.h"
#include "base/console.h"
#include "base/state.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#if NIMBROOK_HAVE_SODIUM
#include <sodium.h>
#endif

namespace nimbrook
{

// Bytes of the passphrase held, 0..passphrase_max.
static size_t passphrase_len;
// The terminal whose echo is off while the prompt waits, or -1; read by the
// prompt's signal handler.
static volatile sig_atomic_t passphrase_tty = -1;

// Modes of the terminal before echo went off, put back on every way out, and
// the modes without echo; the question on the screen. All set before the
// signals are caught.
static struct termios tty_saved;
static struct termios tty_quiet;
static const char *volatile prompt_shown;
// Signals that end or stop the run while the prompt waits; their handlers before it.
static const int prompt_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
static struct sigaction prompt_old[sizeof prompt_signals / sizeof prompt_signals[0]];

// Pairs of answers asked when hiding before two that differ end the run.
constexpr int32_t confirm_rounds = 3;

// Scratch: the answers, valid for passphrase_len bytes, wiped after use, on
// a locked page of their own.
alignas(4096) static char passphrase_buf[passphrase_max + 1];
static char confirm_buf[passphrase_max + 1];

// What guard_process changed, for passphrase_reset to put back: 1 when it
// did, and the process's dumpable flag and core-file limit before.
static int32_t process_guarded;
static int dumpable_before;
static struct rlimit core_before;

// Zeros that the compiler may not drop as dead stores.
static void wipe(void *p, size_t n)
{
#if NIMBROOK_HAVE_SODIUM
    sodium_memzero(p, n);
#else
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    while (n-- > 0)
        *v++ = 0;
#endif
}

void wipe_passphrase()
{
    wipe(passphrase_buf, sizeof passphrase_buf);
    wipe(confirm_buf, sizeof confirm_buf);
    passphrase_len = 0;
}

const char *passphrase_text()
{
    return passphrase_buf;
}

size_t passphrase_length()
{
    return passphrase_len;
}

void passphrase_reset()
{
    // A harness runs many runs in one process: the next one starts as the
    // process was. (A real run resets only at its start, before any guard.)
    if (process_guarded) {
        prctl(PR_SET_DUMPABLE, dumpable_before, 0, 0, 0);
        setrlimit(RLIMIT_CORE, &core_before);
    }
    process_guarded = 0;
    passphrase_len = 0;
    passphrase_tty = -1;
    prompt_shown = nullptr;
}

[[noreturn]] static void refuse(const char *message)
{
    wipe_passphrase();
    fatal(exit_usage, message);
}

// Writes the prompt to the terminal, reads one line into buf (at most
// passphrase_max bytes kept) and ends the line on the terminal, since the
// typed newline is not echoed. Returns the length, or passphrase_max + 1 for a
// longer line.
static size_t ask(int tty, const char *prompt, char *buf)
{
    prompt_shown = prompt;
    ssize_t unused = write(tty, prompt, std::strlen(prompt));
    size_t n = 0;
    int32_t too_long = 0;
    for (;;) {
        char c;
        const ssize_t got = read(tty, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || c == '\n' || c == '\r') break;
        if (n < passphrase_max)
            buf[n++] = c;
        else
            too_long = 1;
    }
    unused = write(tty, "\n", 1);
    (void)unused;
    return too_long ? passphrase_max + 1 : n;
}

// A signal during the prompt: echo comes back on before the signal takes its
// usual course (only async-signal-safe calls). Stopped (Ctrl-Z), the run waits
// with echo on; when it goes on, echo goes off again and the question is asked
// anew, since what was typed before the stop is gone.
static void on_prompt_signal(int sig)
{
    const int tty = passphrase_tty;
    if (tty >= 0) tcsetattr(tty, TCSAFLUSH, &tty_saved);
    if (sig == SIGTSTP && tty >= 0) {
        struct sigaction stop = {};
        stop.sa_handler = SIG_DFL;
        sigemptyset(&stop.sa_mask);
        struct sigaction mine;
        sigaction(SIGTSTP, &stop, &mine);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, SIGTSTP);
        sigprocmask(SIG_UNBLOCK, &only, nullptr);
        raise(SIGTSTP); // the run stops here until it is continued
        sigprocmask(SIG_BLOCK, &only, nullptr);
        sigaction(SIGTSTP, &mine, nullptr);
        tcsetattr(tty, TCSAFLUSH, &tty_quiet);
        const char *prompt = prompt_shown;
        if (prompt != nullptr) {
            ssize_t unused = write(tty, "\n", 1);
            unused = write(tty, prompt, std::strlen(prompt));
            (void)unused;
        }
        return;
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

static void catch_prompt_signals()
{
    struct sigaction sa = {};
    sa.sa_handler = on_prompt_signal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < sizeof prompt_signals / sizeof prompt_signals[0]; ++i) {
        sigaction(prompt_signals[i], nullptr, &prompt_old[i]);
        // a signal that was ignored stays ignored
        if (prompt_old[i].sa_handler != SIG_IGN) sigaction(prompt_signals[i], &sa, nullptr);
    }
}

static void release_prompt_signals()
{
    for (size_t i = 0; i < sizeof prompt_signals / sizeof prompt_signals[0]; ++i)
        sigaction(prompt_signals[i], &prompt_old[i], nullptr);
}

// 1 when the second answer repeats the first.
static int32_t answers_match(size_t first, size_t second)
{
    return second == first && std::memcmp(passphrase_buf, confirm_buf, first) == 0;
}

// The answers, read with echo off; when confirming, the pair is asked again
// while the two differ, confirm_rounds times in all. The terminal's modes are
// put back before anything is judged, and also when a signal ends the run at
// the prompt.
static size_t ask_on_terminal(int32_t confirm, size_t *second)
{
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) refuse("Error: No terminal for the passphrase and no NIMBROOK_PASSPHRASE.\n");
    const int32_t have_modes = tcgetattr(tty, &tty_saved) == 0;
    prompt_shown = nullptr;
    if (have_modes) {
        tty_quiet = tty_saved;
        tty_quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
        catch_prompt_signals();
        passphrase_tty = tty;
        tcsetattr(tty, TCSAFLUSH, &tty_quiet);
    }
    size_t first = 0;
    for (int32_t round = 1;; ++round) {
        first = ask(tty, "Passphrase: ", passphrase_buf);
        *second = 0;
        if (!confirm || first == 0 || first > passphrase_max) break;
        *second = ask(tty, "Passphrase again: ", confirm_buf);
        if (answers_match(first, *second) || round == confirm_rounds) break;
        static const char again[] = "The two passphrases differ; type them again.\n";
        ssize_t unused = write(tty, again, sizeof again - 1);
        (void)unused;
    }
    if (have_modes) {
        tcsetattr(tty, TCSAFLUSH, &tty_saved);
        passphrase_tty = -1;
        release_prompt_signals();
    }
    close(tty);
    return first;
}

// From the first passphrase byte on, the process holds secrets: it writes no
// core file, and nothing outside it (but a privileged debugger) may read its
// memory. The buffers of the answers stay out of swap.
static void guard_process()
{
    if (!process_guarded) {
        dumpable_before = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
        getrlimit(RLIMIT_CORE, &core_before);
        process_guarded = 1;
    }
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
#if NIMBROOK_HAVE_SODIUM
    (void)sodium_mlock(passphrase_buf, sizeof passphrase_buf);
    (void)sodium_mlock(confirm_buf, sizeof confirm_buf);
#endif
}

void read_passphrase(int32_t confirm)
{
    guard_process();
    wipe_passphrase();
    char *from_env = std::getenv("NIMBROOK_PASSPHRASE");
    if (from_env != nullptr) {
        const size_t n = std::strlen(from_env);
        if (n <= passphrase_max) std::memcpy(passphrase_buf, from_env, n);
        // The variable's value is overwritten where it lies, in the
        // environment block: only the locked buffer holds it from now on.
        wipe(from_env, n);
        if (n == 0) refuse("Error: Empty passphrase refused.\n");
        if (n > passphrase_max) refuse("Error: Passphrase longer than 1023 bytes.\n");
        passphrase_len = n;
        return;
    }
    size_t second = 0;
    const size_t n = ask_on_terminal(confirm, &second);
    if (n == 0) refuse("Error: Empty passphrase refused.\n");
    if (n > passphrase_max) refuse("Error: Passphrase longer than 1023 bytes.\n");
    if (confirm && !answers_match(n, second)) refuse("Error: The two passphrases differ.\n");
    wipe(confirm_buf, sizeof confirm_buf);
    passphrase_len = n;
}

} // namespace nimbrook
