// The extraction output's life: open (a nameless temporary file, or the file
// in place behind a scratch stage, sealed under -p), commit at success (the
// final mode, fsync, the name), discard at failure. Its statics keep the open
// output between calls (kind, out, stage, engine, sealed, fresh, final_mode,
// final_path, temp_path, temp_live, emptied_on_failure) and what it changed in
// the handling of SIGXFSZ (size_signal_set, size_signal_before); output_reset
// puts them back. The handlers of the signals that end a run and their hold
// are base/signals.cpp's.
#include "front/output.h"
#include "base/console.h"
#include "base/memory.h"
#include "base/scratch.h"
#include "base/signals.h"
#include "base/state.h"
#include "front/seal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbrook
{

// The open output.
static output_kind_t kind;         // what the output is
static FILE *out;                  // the output's own stream, or nullptr
static FILE *stage;                // in place: the engine's bytes until the commit
static FILE *engine;               // what the engine writes: out or stage
static int32_t sealed;             // 1: -p, the bytes are secret
static int32_t fresh;              // 1: the name did not exist before the run
static mode_t final_mode;          // mode the file gets at the commit
static char *final_path;           // the name (a link's target) to replace or create
static char *temp_path;            // a named temporary file (taken memory), or nullptr
static int32_t temp_live;          // 1 while temp_path names a file
static int32_t emptied_on_failure; // in place: the commit began writing a regular file
static int32_t size_signal_set;    // 1: SIGXFSZ ignored (size_signal_before)
static struct sigaction size_signal_before;

void output_reset()
{
    // A harness runs many extractions in one process: what a run changed in
    // the process's handling of SIGXFSZ goes back.
    if (size_signal_set) sigaction(SIGXFSZ, &size_signal_before, nullptr);
    kind = output_none;
    out = nullptr;
    stage = nullptr;
    engine = nullptr;
    sealed = 0;
    fresh = 0;
    final_mode = 0;
    final_path = nullptr;
    temp_path = nullptr;
    temp_live = 0;
    emptied_on_failure = 0;
    size_signal_set = 0;
}

// A copy of text in taken memory.
static char *copy_text(const char *text)
{
    const size_t n = std::strlen(text) + 1;
    char *copy = static_cast<char *>(take_memory(n));
    std::memcpy(copy, text, n);
    return copy;
}

// path with its last component replaced by tail (both taken memory's bytes).
static char *beside(const char *path, const char *tail)
{
    const char *slash = std::strrchr(path, '/');
    const size_t dir_len = slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
    const size_t tail_len = std::strlen(tail) + 1;
    char *joined = static_cast<char *>(take_memory(dir_len + tail_len));
    std::memcpy(joined, path, dir_len);
    std::memcpy(joined + dir_len, tail, tail_len);
    return joined;
}

// The output is done with: its handlers and names go.
static void finish_output()
{
    signals_release();
    temp_live = 0;
    give_memory(temp_path);
    give_memory(final_path);
    temp_path = nullptr;
    final_path = nullptr;
    kind = output_none;
    out = nullptr;
    stage = nullptr;
    engine = nullptr;
    sealed = 0;
    emptied_on_failure = 0;
}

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

// A new name beside path for a temporary file: ".nimbrook-" and a number that
// differs from call to call. Taken memory.
static char *temporary_name(const char *path)
{
    static uint32_t counter;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char tail[48];
    std::snprintf(tail, sizeof tail, ".nimbrook-%ld-%08lx", static_cast<long>(getpid()),
                  static_cast<unsigned long>(now.tv_nsec) ^ (++counter * 2654435761u));
    return beside(path, tail);
}

// The temporary file in the directory of path, mode 0600, owned as old when
// given; its descriptor, or -1. Nameless where the file system allows it;
// elsewhere named, removed by the handlers of the signals that end a run.
static int create_temporary(const char *path, const struct stat *old)
{
    char *dir = beside(path, ".");
    int fd = open_nameless(dir);
    give_memory(dir);
    char entry[40];
    std::snprintf(entry, sizeof entry, "/proc/self/fd/%d", fd);
    if (fd >= 0 && access(entry, F_OK) != 0) {
        // Without /proc the file could not be given its name at the commit.
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        char *temp = beside(path, ".nimbrook-XXXXXX");
        fd = signals_make_file(temp, 1); // mode 0600, removed by a signal's handler
        if (fd < 0) {
            give_memory(temp);
            return -1;
        }
        temp_path = temp;
        temp_live = 1;
    }
    // The owner now, the mode at the commit: a change of owner clears the
    // set-user and set-group bits. Only root may give a file away; a group of
    // one's own is also allowed.
    if (old != nullptr && fchown(fd, old->st_uid, old->st_gid) != 0)
        (void)!fchown(fd, static_cast<uid_t>(-1), old->st_gid);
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
// in place (with a scratch stage for the engine's bytes). Returns its
// descriptor, or -1.
static int open_named(const char *name)
{
    char *target = resolve_name(name);
    final_path = target;
    struct stat st;
    const int32_t exists = stat(target, &st) == 0;
    int fd = -1;
    if (!exists && errno == ENOENT) {
        final_mode = new_file_mode();
        fd = create_temporary(target, nullptr);
        fresh = fd >= 0;
    } else if (exists && S_ISREG(st.st_mode) && st.st_nlink == 1) {
        // Whoever could not write the file in place may not replace it either.
        const int probe = open(target, O_WRONLY | O_CLOEXEC);
        if (probe < 0) return -1;
        close(probe);
        final_mode = st.st_mode & 07777;
        fd = create_temporary(target, &st);
    }
    if (fd >= 0) {
        kind = output_replacing;
        return fd;
    }
    // In place: several links, a directory without room for the temporary
    // file, a device or a FIFO (opened now, as a reader waiting on it expects).
    // A name that does not exist is never made here: nothing is named before
    // the commit.
    if (!exists) return -1;
    fd = open(target, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    kind = output_in_place;
    stage = sealed ? open_sealed_scratch() : open_scratch();
    if (stage == nullptr) {
        close(fd);
        fatal(exit_temp_file, "Error: Unable to open temporary file");
    }
    return fd;
}

FILE *output_open(const char *name, int32_t secret)
{
    sealed = secret;
    // A file-size limit makes a write fail (status 13) instead of ending the run.
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (!size_signal_set && sigaction(SIGXFSZ, &ignore, &size_signal_before) == 0)
        size_signal_set = 1;
    if (name == nullptr) {
        kind = output_standard;
        out = stdout;
    } else {
        fatal_cleanup = output_discard;
        const int fd = open_named(name);
        if (fd < 0) {
            output_discard();
            return nullptr;
        }
        out = fdopen(fd, "wb");
        if (out == nullptr) {
            close(fd);
            output_discard();
            return nullptr;
        }
    }
    // In place, nothing reaches the file before the run has succeeded (under
    // -p: before the whole payload has authenticated); the stage holds it.
    engine = stage != nullptr ? stage : out;
    return engine;
}

// Every byte of the stage, from its start, to descriptor fd; 0 on a failure.
static int32_t copy_stage(int fd)
{
    static uint8_t buffer[65536];
    if (std::fflush(stage) != 0 || fseeko(stage, 0, SEEK_SET) != 0) return 0;
    for (;;) {
        const size_t n = std::fread(buffer, 1, sizeof buffer, stage);
        if (n == 0) return std::ferror(stage) == 0;
        for (size_t done = 0; done < n;) {
            const ssize_t w = write(fd, buffer + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return 0;
            done += static_cast<size_t>(w);
        }
    }
}

// The whole payload is staged: it goes into the file in place. A failure on
// the way empties a regular file, so that no part of a payload passes for all
// of it.
static void commit_in_place()
{
    const int fd = fileno(out);
    struct stat st;
    const int32_t regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // A regular file is written at once, and a signal waits for its end; a
    // FIFO or a device may wait on its reader for ever, and stays stoppable.
    if (regular) signals_hold();
    emptied_on_failure = regular;
    if (regular && ftruncate(fd, 0) != 0) fail_write();
    if (!copy_stage(fd)) fail_write();
    emptied_on_failure = 0;
    std::fclose(stage);
    stage = nullptr;
    const int32_t closed = std::fclose(out) == 0;
    out = nullptr;
    if (!closed) {
        emptied_on_failure = 0; // the descriptor is gone: nothing more can be done
        fail_write();
    }
}

// Makes the directory entry of the commit durable. The rename is done by
// then: whatever this says, the name holds the new file.
static void sync_directory()
{
    char *dir = beside(final_path, ".");
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    give_memory(dir);
    if (fd < 0) return;
    (void)fsync(fd);
    close(fd);
}

// The temporary file holds the whole payload: its final mode, on the disk,
// then the name, with signals held from the moment the name starts to move.
static void commit_replacing()
{
    const int fd = fileno(out);
    if (fchmod(fd, final_mode) != 0 || fsync(fd) != 0) fail_write();
    signals_hold();
    if (temp_path == nullptr) {
        // A new name takes the file at once; an existing one is replaced by a
        // rename from a second name, held only for the moment between the two.
        if (fresh && name_nameless(fd, final_path) == 0) {
            sync_directory();
            std::fclose(out);
            return;
        }
        if (fresh && errno != EEXIST) fail_write();
        for (int32_t tries = 0; temp_path == nullptr; ++tries) {
            char *name = temporary_name(final_path);
            if (name_nameless(fd, name) == 0) {
                temp_path = name;
                temp_live = 1;
                break;
            }
            give_memory(name);
            if (errno != EEXIST || tries == 100) fail_write();
        }
    }
    if (rename(temp_path, final_path) != 0) fail_write();
    temp_live = 0;
    signals_file_live(0);
    sync_directory();
    std::fclose(out);
}

void output_finish(int32_t complete)
{
    if (kind == output_standard) {
        int32_t ok = 1;
        payload_file = nullptr;
        ok &= std::ferror(out) == 0;
        ok &= std::fflush(out) == 0;
        ok &= std::fclose(out) == 0;
        finish_output();
        if (!ok) fail_write();
        return;
    }
    // Every byte must be written before the end of the data is judged, and a
    // file is only put in place once the data are whole.
    if (std::ferror(engine) != 0 || std::fflush(engine) != 0) fail_write();
    if (!complete) fail_eof();
    if (std::ferror(out) != 0 || std::fflush(out) != 0) fail_write();
    // The engine's stream is done with: from here on the output's own
    // streams (out, stage) are closed here or by output_discard.
    payload_file = nullptr;
    engine = nullptr;
    if (kind == output_replacing)
        commit_replacing();
    else
        commit_in_place();
    finish_output();
}

void output_discard()
{
    if (sealed) seal_wipe();
    if (temp_live) {
        temp_live = 0;
        signals_file_live(0);
        unlink(temp_path);
    }
    // The engine's stream stays for its owner to close (the exit does); the
    // output's own streams go now: a nameless file with them, and a FIFO's
    // reader sees the end with nothing written.
    if (out != nullptr && out != engine && out != stdout) {
        if (emptied_on_failure) (void)!ftruncate(fileno(out), 0);
        std::fclose(out);
    }
    if (stage != nullptr && stage != engine) std::fclose(stage);
    finish_output();
}

} // namespace nimbrook
