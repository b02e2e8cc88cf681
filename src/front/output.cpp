// The extraction output's life: open (temporary file or in place, and the
// keep-nothing rule of -p), emptied when the hidden data are accepted,
// committed at success, discarded at failure and on a terminating signal.
// Owns the slot prefix_accepted (state.h). Its statics keep the open output
// between calls (kind, out, engine, unsealing, fresh, keep_partial,
// truncate_due, started, temp_path, final_path, temp_live, signals_caught);
// output_reset puts them back.
#include "front/output.h"
#include "base/console.h"
#include "base/memory.h"
#include "base/state.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbrook
{

// The open output. The signal handler reads the volatile ones and the paths,
// which are set before the handlers are installed.
static output_kind_t kind;              // what the output is
static FILE *out;                       // the output's own stream, or nullptr
static FILE *engine;                    // what the engine writes: out
static int32_t fresh;                   // 1: the name did not exist before the run
static int32_t keep_partial;            // 1: a failed run leaves what was extracted at a
                                        // new name; 0: nothing remains (-p)
static int32_t truncate_due;            // 1: an in-place regular file is still to be emptied
static volatile sig_atomic_t started;   // 1 once the hidden data were accepted
static char *temp_path;                 // temporary file (taken memory), or nullptr
static char *final_path;                // the name (a link's target) it will replace
static volatile sig_atomic_t temp_live; // 1 while the temporary file exists
static int32_t signals_caught;          // bit i: caught_signals[i] has the output's handler

event_fn prefix_accepted;

void output_reset()
{
    prefix_accepted = nullptr;
    kind = output_none;
    out = nullptr;
    engine = nullptr;
    fresh = 0;
    keep_partial = 1;
    truncate_due = 0;
    started = 0;
    temp_path = nullptr;
    final_path = nullptr;
    temp_live = 0;
    signals_caught = 0;
}

static const int caught_signals[3] = {SIGINT, SIGTERM, SIGHUP};

// A copy of text in taken memory.
static char *copy_text(const char *text)
{
    const size_t n = std::strlen(text) + 1;
    char *copy = static_cast<char *>(take_memory(n));
    std::memcpy(copy, text, n);
    return copy;
}

// Only async-signal-safe calls: the temporary file is removed (or, for a name
// that did not exist, becomes it), then the signal ends the run as it would
// have without the handler.
static void on_signal(int sig)
{
    if (temp_live) {
        temp_live = 0;
        if (fresh && keep_partial && started)
            rename(temp_path, final_path);
        else
            unlink(temp_path);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

static void catch_signals()
{
    signals_caught = 0;
    for (int32_t i = 0; i < 3; ++i) {
        struct sigaction old;
        if (sigaction(caught_signals[i], nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction act;
        std::memset(&act, 0, sizeof act);
        act.sa_handler = on_signal;
        sigemptyset(&act.sa_mask);
        for (int32_t j = 0; j < 3; ++j)
            sigaddset(&act.sa_mask, caught_signals[j]);
        if (sigaction(caught_signals[i], &act, nullptr) == 0) signals_caught |= 1 << i;
    }
}

static void release_signals()
{
    for (int32_t i = 0; i < 3; ++i)
        if (signals_caught & (1 << i)) signal(caught_signals[i], SIG_DFL);
    signals_caught = 0;
}

// The output is done with: its handlers and names go.
static void finish_output()
{
    release_signals();
    temp_live = 0;
    give_memory(temp_path);
    give_memory(final_path);
    temp_path = nullptr;
    final_path = nullptr;
    kind = output_none;
    out = nullptr;
    engine = nullptr;
}

// The file a name stands for: a symbolic link's final target, or, when the
// link points to a name that does not exist yet, that name (relative to the
// link's directory); otherwise the name itself. Always taken memory.
static char *resolve_name(const char *name)
{
    struct stat st;
    if (lstat(name, &st) != 0 || !S_ISLNK(st.st_mode)) return copy_text(name);
    struct stat target;
    if (stat(name, &target) == 0) {
        // A link the system resolves without a path behind it (an open
        // descriptor's entry under /proc) is written through its own name.
        char *resolved = realpath(name, nullptr);
        struct stat found;
        if (resolved == nullptr || stat(resolved, &found) != 0 || found.st_dev != target.st_dev ||
            found.st_ino != target.st_ino) {
            std::free(resolved);
            return copy_text(name);
        }
        char *copy = copy_text(resolved);
        std::free(resolved);
        return copy;
    }
    if (errno != ENOENT) return copy_text(name);
    const size_t room = static_cast<size_t>(st.st_size) + 1;
    char *link_text = static_cast<char *>(take_memory(room));
    const ssize_t n = readlink(name, link_text, room);
    if (n < 0 || static_cast<size_t>(n) >= room) {
        give_memory(link_text);
        return copy_text(name);
    }
    link_text[n] = '\0';
    const char *slash = std::strrchr(name, '/');
    if (link_text[0] == '/' || slash == nullptr) return link_text;
    const size_t dir_len = static_cast<size_t>(slash - name) + 1;
    char *joined = static_cast<char *>(take_memory(dir_len + static_cast<size_t>(n) + 1));
    std::memcpy(joined, name, dir_len);
    std::memcpy(joined + dir_len, link_text, static_cast<size_t>(n) + 1);
    give_memory(link_text);
    return joined;
}

// Creates the temporary file in the directory of path with the given mode,
// and the owner of old when given; returns its descriptor, or -1.
static int create_temporary(const char *path, mode_t mode, const struct stat *old)
{
    static const char pattern[] = ".nimbrook-XXXXXX";
    const char *slash = std::strrchr(path, '/');
    const size_t dir_len = slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
    char *temp = static_cast<char *>(take_memory(dir_len + sizeof pattern));
    std::memcpy(temp, path, dir_len);
    std::memcpy(temp + dir_len, pattern, sizeof pattern);
    const int fd = mkostemp(temp, O_CLOEXEC);
    if (fd < 0) {
        give_memory(temp);
        return -1;
    }
    temp_path = temp;
    temp_live = 1;
    kind = output_replacing;
    // The owner first: a change of owner clears the set-user and set-group bits.
    // Only root may give a file away; a group of one's own is also allowed.
    if (old != nullptr && fchown(fd, old->st_uid, old->st_gid) != 0)
        (void)!fchown(fd, static_cast<uid_t>(-1), old->st_gid);
    if (fchmod(fd, mode) != 0) {
        unlink(temp);
        close(fd);
        temp_live = 0;
        temp_path = nullptr;
        kind = output_none;
        give_memory(temp);
        return -1;
    }
    return fd;
}

// The mode a file created now with 0666 would get.
static mode_t new_file_mode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// The output itself, opened by name: a temporary file beside it, or the file
// in place. Returns its descriptor, or -1.
static int open_named(const char *name)
{
    char *target = resolve_name(name);
    final_path = target;
    struct stat st;
    const int32_t exists = stat(target, &st) == 0;
    int fd = -1;
    if (!exists && errno == ENOENT) {
        fd = create_temporary(target, new_file_mode(), nullptr);
        fresh = fd >= 0;
    } else if (exists && S_ISREG(st.st_mode) && st.st_nlink == 1) {
        // Whoever could not write the file in place may not replace it either.
        const int probe = open(target, O_WRONLY | O_CLOEXEC);
        if (probe < 0) return -1;
        close(probe);
        fd = create_temporary(target, st.st_mode & 07777, &st);
    }
    if (fd >= 0) {
        catch_signals();
        return fd;
    }
    // In place: several links, a directory without room for the temporary
    // file, a device or a FIFO (opened now, as a reader waiting on it expects).
    fd = open(target, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    kind = output_in_place;
    struct stat now;
    truncate_due = fstat(fd, &now) == 0 && S_ISREG(now.st_mode);
    return fd;
}

FILE *output_open(const char *name, int32_t sealed)
{
    if (name == nullptr) {
        kind = output_standard;
        out = stdout;
    } else {
        fatal_cleanup = output_discard;
        const int fd = open_named(name);
        if (fd < 0) return nullptr;
        out = fdopen(fd, "wb");
        if (out == nullptr) {
            close(fd);
            fresh = 0;
            output_discard();
            return nullptr;
        }
    }
    engine = out;
    // A file is emptied when the prefix is decoded, or under -p when the
    // header authenticates (the keyed path calls output_begin); with -p nothing
    // of a failed run stays at a new name.
    if (sealed) {
        if (kind == output_replacing) keep_partial = 0;
        prefix_accepted = nullptr;
    } else {
        prefix_accepted = name != nullptr ? output_begin : nullptr;
    }
    return engine;
}

void output_begin()
{
    started = 1;
    if (!truncate_due) return;
    truncate_due = 0;
    if (ftruncate(fileno(out), 0) != 0) fail_write();
}

// The whole payload is in the temporary file or the file in place: it reaches
// the disk, and the temporary file takes the name.
static void commit()
{
    output_begin(); // a run that ends before its prefix still leaves an empty file
    const int32_t failed = std::ferror(out) != 0;
    const int32_t flushed = std::fflush(out) == 0;
    // A replaced file must be on the disk before its name moves to it.
    const int32_t synced = kind != output_replacing || fresh || fsync(fileno(out)) == 0;
    const int32_t closed = std::fclose(out) == 0;
    out = nullptr;
    engine = nullptr;
    if (failed || !flushed || !synced || !closed) fail_write();
    if (kind == output_replacing) {
        if (rename(temp_path, final_path) != 0) fail_write();
    }
    finish_output();
}

void output_finish(int32_t complete)
{
    if (kind == output_standard) {
        const int32_t failed = std::ferror(engine) != 0;
        const int32_t flushed = std::fflush(engine) == 0;
        const int32_t closed = std::fclose(engine) == 0;
        finish_output();
        if (failed || !flushed || !closed) fail_write();
        return;
    }
    // Every byte must be written before the end of the data is judged, and a
    // file is only put in place once the data are whole.
    if (std::ferror(engine) != 0 || std::fflush(engine) != 0) fail_write();
    if (!complete) fail_eof();
    commit();
}

void output_discard()
{
    if (kind == output_replacing && temp_live) {
        if (fresh && keep_partial && started) {
            // What was extracted reaches the file before it takes the name.
            if (out != nullptr) std::fflush(out);
            rename(temp_path, final_path);
        } else {
            unlink(temp_path);
        }
        temp_live = 0;
    }
    if (kind == output_in_place && !keep_partial && out != nullptr) {
        std::fflush(out);
        struct stat st;
        if (fstat(fileno(out), &st) == 0 && S_ISREG(st.st_mode)) (void)!ftruncate(fileno(out), 0);
    }
    finish_output();
}

} // namespace nimbrook
