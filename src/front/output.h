// The extraction output, from open to commit. Whatever status a run ends
// with, the output follows it: status 0 and the new file, any other status and
// the name as it was. Nothing named holds a byte of the output before the
// commit, and under -p no byte that has not authenticated reaches the output;
// only standard output is written as the bytes come.
#pragma once

#include <cstdint>
#include <cstdio>

namespace nimbrook
{

// What the output of this run is.
enum output_kind_t : int32_t {
    output_none = 0,      // no output open
    output_standard = 1,  // standard output, written as the bytes come
    output_in_place = 2,  // the file itself (several links, a FIFO, a device, ...),
                          // written at the commit from a stage
    output_replacing = 3, // a temporary file that takes the name at the commit
};

// Opens the output for name (nullptr: standard output) and returns the stream
// the engine writes the extracted bytes to (payload_file), or nullptr when
// the output cannot be written (the caller reports status 5). secret is 1
// under -p, whose keyed path writes a chunk only once it authenticated.
// Nothing named changes before the commit:
//  - a regular file with one link, or a name that does not exist, gets a
//    temporary file in its directory, nameless (or, where the file system
//    cannot make one, named and removed by the handlers of every signal that
//    ends a run), mode 0600; a symbolic link is followed, so that the file it
//    points to is the one replaced (or created) and the link stays;
//  - a file with several links, one in a directory that cannot take the
//    temporary file, a device or a FIFO is opened in place, not truncated, and
//    the extracted bytes wait in a nameless scratch file until the commit
//    (under -p a sealed one, open_sealed_scratch), so that none reaches the
//    file before the whole payload is there (and has authenticated);
//  - standard output is written as the bytes come.
// SIGXFSZ is ignored from here on, so that a size limit is a write error.
FILE *output_open(const char *name, int32_t secret);

// The last extracted byte went into payload_file: complete is 1 when the
// payload came whole. Then the commit, which closes payload_file (it becomes
// nullptr): a temporary file gets its final mode (the old file's, or what a
// new file gets), goes to the disk (fsync), takes the name (link or rename)
// and the directory goes to the disk; a file in place is emptied and gets the
// staged bytes. From the moment the name moves (or a regular file in place
// starts to be written), signals are held: the run ends with status 0 and the
// new file. A FIFO or a device written at the commit stays stoppable. A run that did not come whole ends with
// status 11, a write that fails with status 13, both through output_discard.
// Standard output is flushed and closed.
void output_finish(int32_t complete);

// The run failed (fatal calls it while an output to a name is open): the
// temporary file goes, the name stays as it was (a file in place is emptied
// only when the failure came while the commit was writing it), and under -p
// the secrets are wiped. payload_file stays for its owner to
// close. Safe to call more than once.
void output_discard();

// No output open, and what a run changed in the process's signal handling
// put back (reset_state).
void output_reset();

} // namespace nimbrook
