// The program's entry: command line, one hide, extract or info run.
#pragma once

namespace nimbrook
{

// Runs the program with the process's arguments; returns the exit status of a
// completed run (every error ends the process through fatal). All process-wide
// state is reset first, except the harness hooks fatal_hook and
// alloc_fail_countdown, which a harness sets before the call.
int run_driver(int argc, char **argv);

// The driver's own state (names, media identity, slots) back to its start.
void driver_reset();

} // namespace nimbrook
