// Runs the built program on a pseudo-terminal, as a person at a terminal would:
// what it writes there is read back as the screen, and answers are typed once
// the text they answer has shown. Any of the three standard streams may be a
// file instead, to try the cases where one of them is not a terminal.
#pragma once

#include <string>
#include <vector>

namespace nimbrook_test
{

struct typed {
    std::string after; // typed once this text has shown (after the text of the step before);
                       // empty: at once
    std::string keys;  // what is typed ("\x04" is Ctrl-D at the start of a line)
};

struct terminal_options {
    std::string stdin_path;       // standard input from this file instead of the terminal
    std::string stdout_path;      // standard output to this file instead of the terminal
    std::string stderr_path;      // standard error to this file instead of the terminal
    std::vector<std::string> env; // NAME=value (NIMBROOK_PASSPHRASE is cleared first)
};

struct terminal_result {
    std::string screen; // all the terminal showed (newlines as "\r\n")
    int status = -1;    // exit status, or 128 + signal number
};

terminal_result run_on_pty(const std::vector<std::string> &args, const std::vector<typed> &steps,
                           const terminal_options &options = {});

// text as the terminal shows it: every "\n" as "\r\n".
std::string as_on_screen(const std::string &text);

} // namespace nimbrook_test
