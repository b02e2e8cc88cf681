// The extraction output's life: open (temporary file or in place), emptied when
// the hidden data are accepted, committed at success, discarded at failure and
// on a terminating signal. Owns the output_* variables.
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

int32_t output_kind;
int32_t output_fresh;
int32_t output_keep_partial;
int32_t output_truncate_due;
volatile sig_atomic_t output_started;
char *output_temp_path;
char *output_final_path;
volatile sig_atomic_t output_temp_live;
int32_t output_signals_caught;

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
    if (output_temp_live) {
        output_temp_live = 0;
        if (output_fresh && output_keep_partial && output_started)
            rename(output_temp_path, output_final_path);
        else
            unlink(output_temp_path);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

static void catch_signals()
{
    output_signals_caught = 0;
    for (int32_t i = 0; i < 3; ++i) {
        struct sigaction old;
        if (sigaction(caught_signals[i], nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction act;
        std::memset(&act, 0, sizeof act);
        act.sa_handler = on_signal;
        sigemptyset(&act.sa_mask);
        for (int32_t j = 0; j < 3; ++j)
            sigaddset(&act.sa_mask, caught_signals[j]);
        if (sigaction(caught_signals[i], &act, nullptr) == 0) output_signals_caught |= 1 << i;
    }
}

static void release_signals()
{
    for (int32_t i = 0; i < 3; ++i)
        if (output_signals_caught & (1 << i)) signal(caught_signals[i], SIG_DFL);
    output_signals_caught = 0;
}

// The stream on the output itself: payload_file, or, while -p unseals into
// it, the output behind the unsealing stream.
static FILE *output_stream()
{
    return unseal_out != nullptr ? unseal_out : payload_file;
}

// The output is done with: its handlers and names go.
static void finish_output()
{
    release_signals();
    output_temp_live = 0;
    give_memory(output_temp_path);
    give_memory(output_final_path);
    output_temp_path = nullptr;
    output_final_path = nullptr;
    output_kind = 0;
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
    output_temp_path = temp;
    output_temp_live = 1;
    output_kind = 3;
    // The owner first: a change of owner clears the set-user and set-group bits.
    // Only root may give a file away; a group of one's own is also allowed.
    if (old != nullptr && fchown(fd, old->st_uid, old->st_gid) != 0)
        (void)!fchown(fd, static_cast<uid_t>(-1), old->st_gid);
    if (fchmod(fd, mode) != 0) {
        unlink(temp);
        close(fd);
        output_temp_live = 0;
        output_temp_path = nullptr;
        output_kind = 0;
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

FILE *output_open(const char *name)
{
    if (name == nullptr) {
        output_kind = 1;
        return stdout;
    }
    char *target = resolve_name(name);
    output_final_path = target;
    struct stat st;
    const int32_t exists = stat(target, &st) == 0;
    int fd = -1;
    if (!exists && errno == ENOENT) {
        fd = create_temporary(target, new_file_mode(), nullptr);
        output_fresh = fd >= 0;
    } else if (exists && S_ISREG(st.st_mode) && st.st_nlink == 1) {
        // Whoever could not write the file in place may not replace it either.
        const int probe = open(target, O_WRONLY | O_CLOEXEC);
        if (probe < 0) return nullptr;
        close(probe);
        fd = create_temporary(target, st.st_mode & 07777, &st);
    }
    if (fd >= 0) {
        catch_signals();
    } else {
        // In place: several links, a directory without room for the temporary
        // file, a device or a FIFO (opened now, as a reader waiting on it expects).
        fd = open(target, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return nullptr;
        output_kind = 2;
        struct stat now;
        output_truncate_due = fstat(fd, &now) == 0 && S_ISREG(now.st_mode);
    }
    FILE *stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        close(fd);
        output_fresh = 0;
        output_discard();
        return nullptr;
    }
    return stream;
}

void output_begin()
{
    output_started = 1;
    if (!output_truncate_due) return;
    output_truncate_due = 0;
    if (ftruncate(fileno(output_stream()), 0) != 0) fail_write();
}

void output_commit()
{
    if (output_kind == 1) return;
    output_begin(); // a run that ends before its prefix still leaves an empty file
    const int32_t failed = std::ferror(payload_file) != 0;
    const int32_t flushed = std::fflush(payload_file) == 0;
    // A replaced file must be on the disk before its name moves to it.
    const int32_t synced = output_kind != 3 || output_fresh || fsync(fileno(output_stream())) == 0;
    const int32_t closed = std::fclose(payload_file) == 0;
    payload_file = nullptr;
    if (failed || !flushed || !synced || !closed) fail_write();
    if (output_kind == 3) {
        if (rename(output_temp_path, output_final_path) != 0) fail_write();
    }
    finish_output();
}

void output_discard()
{
    if (output_kind == 3 && output_temp_live) {
        if (output_fresh && output_keep_partial && output_started) {
            // What was extracted reaches the file before it takes the name.
            if (output_stream() != nullptr) std::fflush(output_stream());
            rename(output_temp_path, output_final_path);
        } else {
            unlink(output_temp_path);
        }
        output_temp_live = 0;
    }
    if (output_kind == 2 && !output_keep_partial && output_stream() != nullptr) {
        std::fflush(output_stream());
        struct stat st;
        if (fstat(fileno(output_stream()), &st) == 0 && S_ISREG(st.st_mode))
            (void)!ftruncate(fileno(output_stream()), 0);
    }
    finish_output();
}

} // namespace nimbrook
