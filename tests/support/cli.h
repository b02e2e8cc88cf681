// Runs the built nimbrook binary as a child process and captures what it does
// (exit status, standard output, standard error), runs shell command lines
// around it, and holds the program's fixed texts and small file helpers: the
// one way the tests in tests/cli/ and tests/faults/ start the program.
#pragma once

#include "base/console.h"
#include "support/bytes.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace nimbrook_test
{

// The program's exit statuses, by name (a test states a status through these).
using nimbrook::exit_bad_switch;
using nimbrook::exit_bmp_compressed;
using nimbrook::exit_bmp_depth;
using nimbrook::exit_bmp_no_picture;
using nimbrook::exit_bmp_planes;
using nimbrook::exit_cannot_open;
using nimbrook::exit_capacity;
using nimbrook::exit_eof;
using nimbrook::exit_many_names;
using nimbrook::exit_memory;
using nimbrook::exit_no_hidden_data;
using nimbrook::exit_no_name;
using nimbrook::exit_ok;
using nimbrook::exit_past_end;
using nimbrook::exit_png_damaged;
using nimbrook::exit_png_pixels;
using nimbrook::exit_png_signature;
using nimbrook::exit_png_unsupported;
using nimbrook::exit_temp_file;
using nimbrook::exit_unknown_format;
using nimbrook::exit_usage;
using nimbrook::exit_voc_resolution;
using nimbrook::exit_wav_not_pcm;
using nimbrook::exit_wav_resolution;
using nimbrook::exit_write_failed;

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
// The same with args in which "@" stands for media_path.
run_result run_on_media(const std::string &media_path, const std::vector<std::string> &args,
                        const run_options &options = {});

// Runs command with bash -c under pipefail (a pipeline fails when any of its
// programs does); returns its exit status, 128 + signal number when killed.
int run_shell(const std::string &command);

// Waits for child pid: its exit status, 128 + the signal that ended it, or -1
// when it cannot be waited for.
int wait_status(int pid);

// s in single quotes, for a bash command line.
std::string shell_quote(const std::string &s);
std::string binary(); // the program under test
// The argument vector of words for execv (or a driver's argv): a pointer to
// each word, then a null pointer. words must outlive it.
std::vector<char *> argv_of(std::vector<std::string> &words);

// The program's fixed texts.
extern const std::string banner;     // banner line and the empty line after it
extern const std::string usage_text; // after the banner, status 1
extern const std::string help_text;  // after the banner, status 0

inline const std::string eof_message = "Error: Unexpected end of file encountered - aborting.\n";
inline const std::string write_message = "Error: Write failed - aborting.\n";
inline const std::string capacity_message = "Error: Capacity of media file exhausted.\n";
inline const std::string no_data_message = "Error: File seems not to contain hidden data.\n";
inline const std::string unknown_message = "Error: File format not recognized.\n";

// True when a sanitizer or a crash left its report in err.
bool has_sanitizer_report(const std::string &err);

// A fresh empty directory under the test temp area, removed at process exit.
std::string temp_dir();
// Writes data to dir/name and returns the path.
std::string put_file(const std::string &dir, const std::string &name, const bytes &data);
// Writes data under the name into a fresh directory and returns the path.
std::string put_temp(const std::string &name, const bytes &data);

bytes read_file(const std::string &path);
void write_file(const std::string &path, const bytes &data);
int64_t file_size(const std::string &path);             // -1 when there is no such file
std::set<std::string> names_in(const std::string &dir); // every name in dir but . and ..
bool tool_available(const char *name);                  // on PATH

// True when the output of command (standard output and error) holds marker:
// for telling a real outside program from a stand-in of the same name.
bool tool_reports(const std::string &command, const std::string &marker);
// The outside programs some tests drive, each checked to be the real one. A
// test skips without it, naming the Debian package that brings it.
bool have_imagemagick(); // convert and identify (imagemagick)
bool have_sox();         // sox and soxi (sox)
bool have_strace();      // strace (strace)
bool have_valgrind();    // valgrind (valgrind)
bool have_runuser();     // root, and runuser runs a command as nobody (util-linux)
bool have_unshare();     // root, and unshare gives a command mounts of its own (util-linux)
bool have_gpg();         // GnuPG's gpg (gpg)
bool have_age();         // age and age-keygen (age)
bool have_keyed_reader(); // /usr/bin/python3 with nacl, for tests/tools/keyed_reader.py (python3-nacl)
bool have_pngcheck();     // pngcheck (pngcheck)
bool have_pillow();       // Pillow under /usr/bin/python3 (python3-pil)

} // namespace nimbrook_test
