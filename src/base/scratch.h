// Files without a name: the run's own scratch space, and the start of an
// output that is named only when it is complete.
#pragma once

#include <cstdio>

namespace nimbrook
{

// A file in directory dir that has no name (O_TMPFILE), open for reading and
// writing with mode 0600; its descriptor, or -1 with errno set when the
// directory or its file system cannot make one. Given a name later through
// name_nameless, or gone with its last descriptor.
int open_nameless(const char *dir);

// Gives the nameless file fd the name path (which must not exist yet);
// 0, or -1 with errno set.
int name_nameless(int fd, const char *path);

// An anonymous scratch file for the run in the temporary directory (TMPDIR
// when set and not empty, else /tmp), mode 0600, for reading and writing. It
// has no name: made without one, or, where the file system refuses that, its
// name is removed at once. nullptr when none can be made.
FILE *open_scratch();

} // namespace nimbrook
