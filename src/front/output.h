// The extraction output, from open to commit: an existing file is only ever
// replaced by a complete result. Its new bytes go to a temporary file beside
// it, renamed over the name when the run succeeds and removed when it fails;
// where a rename cannot keep the file what it is, the file is written in
// place, emptied only once the hidden data are known to be there. Under -p
// only authenticated payload bytes reach the output.
#pragma once

#include <cstdint>
#include <cstdio>

namespace nimbrook
{

// What the output of this run is.
enum output_kind_t : int32_t {
    output_none = 0,      // no output open
    output_standard = 1,  // standard output, written as the bytes come
    output_in_place = 2,  // the file itself (several links, a FIFO, a device, ...)
    output_replacing = 3, // a temporary file that replaces the name at the commit
};

// Opens the output for name (nullptr: standard output) and returns the stream
// the engine writes the extracted bytes to, or nullptr when the output cannot
// be written (the caller reports status 5). With sealed (-p), the keyed path
// writes only authenticated payload bytes, calls output_begin itself, and a
// failed run leaves nothing at a new name. Nothing at name changes yet:
//  - a regular file with one link, or a name that does not exist, gets a
//    temporary file in its directory (mode and owner of the old file, or the
//    mode a new file would get); a symbolic link is followed, so that the file
//    it points to is the one replaced (or created) and the link stays;
//  - a file with several links, one in a directory that cannot take the
//    temporary file, a device or a FIFO is opened in place, not truncated;
//  - standard output is used as it is.
// From here on SIGINT, SIGTERM and SIGHUP remove the temporary file before the
// signal ends the run (a signal that was ignored stays ignored), and fatal
// discards the output.
FILE *output_open(const char *name, int32_t sealed);

// The hidden data are known to be there (the slot prefix_accepted, or the
// first authenticated chunk under -p): an in-place regular file is emptied,
// and a name that did not exist will hold what is extracted from here on.
// Ends the run with status 13 when truncation fails.
void output_begin();

// The last extracted byte went into the stream: complete is 1 when the
// payload came whole. A file output is then flushed, made durable and moved
// over its name; a run that did not come whole ends with status 11 (the file
// as output_discard leaves it). Standard output is flushed and closed.
// A write that fails ends the run with status 13, the old file as it was.
void output_finish(int32_t complete);

// The run failed: removes the temporary file, so the old file keeps its bytes.
// A name that did not exist holds what was extracted so far when
// output_begin was called (without -p), and nothing at all otherwise. Safe
// to call more than once; fatal calls it while an output is open.
void output_discard();

// No output open, no handlers installed (reset_state).
void output_reset();

} // namespace nimbrook
