// Runs the driver inside the calling process: fatal returns to the caller
// through fatal_hook and longjmp instead of ending the process, the streams the
// run left open are closed, and all process-wide state is reset afterwards. Used
// by the fuzz targets and by tests that make many runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nimbrook_test
{

struct inprocess_result {
    int status = -1;           // exit status of the run
    bool loop_started = false; // the run got as far as its main loop (a block processor was set)
    bool workers_busy = false; // fatal's hook was reached while -p workers could run or take tasks
    std::string err;           // standard error of the run, when captured
};

// Runs run_driver with args (not counting the program name). Standard error of
// the run goes to a buffer when capture_err is set, else it is discarded. Set
// nimbrook::alloc_fail_countdown before the call to make an allocation fail.
inprocess_result run_in_process(const std::vector<std::string> &args, bool capture_err = false);

// Runs so far in this process that ended through fatal.
long fatal_endings();

// 1 when status is one of the program's exit statuses.
bool known_status(int status);

// Sets NIMBROOK_PASSPHRASE for the next in-process run. A run overwrites the
// variable's value where it lies once it has read it, so the variable is kept
// in a buffer of this kit's (putenv) rather than in one that setenv owns and
// would look up by its old contents.
void set_passphrase_variable(const char *passphrase);

} // namespace nimbrook_test
