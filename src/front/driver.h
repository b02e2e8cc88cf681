// The program's entry: command line, one hide, extract or info run.
#pragma once

namespace nimbrook {

// Runs the program with the process's arguments; returns the exit status of a
// completed run (every error ends the process through fatal).
int run_driver(int argc, char **argv);

} // namespace nimbrook
