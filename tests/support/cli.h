// Runs the built nimbrook binary as a child process and captures what it does:
// exit status, standard output and standard error. Also small file helpers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nimbrook_test
{

using bytes = std::vector<uint8_t>;

struct run_result {
    int status = -1; // exit status, or 128 + signal number
    std::string out; // everything written to standard output
    std::string err; // everything written to standard error
};

struct run_options {
    const bytes *stdin_data = nullptr; // fed to standard input (else /dev/null)
    std::string stdin_path;            // or: this file as standard input
    std::string stdout_path;         // standard output goes to this file instead of being captured
    bool close_stdin = false;        // start with descriptor 0 closed
    bool close_stdout = false;       // start with descriptor 1 closed
    bool close_stderr = false;       // start with descriptor 2 closed
    std::vector<std::string> prefix; // wrapper command in front (for instance runuser, strace)
    int timeout_seconds = 60;        // killed after this
    std::vector<std::string> env;    // NAME=value set in the child (NIMBROOK_PASSPHRASE is
                                     // always cleared first, whatever the test's environment)
    bool no_terminal = false;        // the child runs in a new session, without a terminal
};

// Runs NIMBROOK_BIN with args (not counting the program name).
run_result run_nimbrook(const std::vector<std::string> &args, const run_options &options = {});

// A fresh empty directory under the test temp area, removed at process exit.
std::string temp_dir();

bytes read_file(const std::string &path);
void write_file(const std::string &path, const bytes &data);
bytes random_bytes(size_t n, uint32_t seed);
bool tool_available(const char *name); // on PATH

} // namespace nimbrook_test
