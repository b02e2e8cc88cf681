// The extraction output: an existing file is only ever replaced by a complete
// result. Its new bytes go to a temporary file beside it, renamed over the name
// when the run succeeds and removed when it fails; where a rename cannot keep
// the file what it is, the file is written in place, emptied only once the
// hidden data are known to be there.
#pragma once

#include <cstdio>

namespace nimbrook
{

// Opens the output for name (nullptr: standard output) and returns its stream,
// or nullptr when it cannot be written (the caller reports status 5).
// Nothing at name changes yet:
//  - a regular file with one link, or a name that does not exist, gets a
//    temporary file in its directory (mode and owner of the old file, or the
//    mode a new file would get); a symbolic link is followed, so that the file
//    it points to is the one replaced (or created) and the link stays;
//  - a file with several links, one in a directory that cannot take the
//    temporary file, a device or a FIFO is opened in place, not truncated;
//  - standard output is used as it is.
// From here on SIGINT, SIGTERM and SIGHUP remove the temporary file before the
// signal ends the run (a signal that was ignored stays ignored).
FILE *output_open(const char *name);

// The hidden data are known to be there: an in-place regular file is emptied,
// and a name that did not exist will hold what is extracted from here on.
// Slot prefix_accepted; ends the run with status 13 when truncation fails.
void output_begin();

// The run succeeded: flushes and closes the stream (payload_file becomes
// nullptr) and moves the temporary file over the name. A failure on the way
// ends the run with status 13, and the old file stays as it was.
void output_commit();

// The run failed: removes the temporary file, so the old file keeps its bytes.
// A name that did not exist holds what was extracted so far when
// output_keep_partial is 1 and output_begin was called, and nothing at all
// otherwise (an in-place regular file is then emptied as well). Safe to call
// more than once, and the slot fatal_cleanup while an output is open.
void output_discard();

} // namespace nimbrook
