// Nameless files through O_TMPFILE, and the scratch file built on them.
// Keeps no state; owns the harness hook nameless_refused.
#include "base/scratch.h"
#include "base/harness.h"
#include "base/memory.h"
#include "base/signals.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace nimbrook
{

int32_t nameless_refused;

int open_nameless(const char *dir)
{
    if (nameless_refused) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

int name_nameless(int fd, const char *path)
{
    // The descriptor's entry under /proc names the file; following it links
    // the file itself (linking by descriptor alone needs a privilege).
    char entry[40];
    std::snprintf(entry, sizeof entry, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, entry, AT_FDCWD, path, AT_SYMLINK_FOLLOW);
}

FILE *open_scratch()
{
    const char *dir = std::getenv("TMPDIR");
    if (dir == nullptr || dir[0] == '\0') dir = "/tmp";
    int fd = open_nameless(dir);
    if (fd < 0) {
        static const char pattern[] = "/nimbrook-XXXXXX";
        const size_t dir_len = std::strlen(dir);
        char *path = static_cast<char *>(take_memory(dir_len + sizeof pattern));
        std::memcpy(path, dir, dir_len);
        std::memcpy(path + dir_len, pattern, sizeof pattern);
        fd = signals_make_file(path, 0); // its name gone before a signal can end the run
        give_memory(path);
        if (fd < 0) return nullptr;
    }
    FILE *f = fdopen(fd, "w+b");
    if (f == nullptr) close(fd);
    return f;
}

} // namespace nimbrook
