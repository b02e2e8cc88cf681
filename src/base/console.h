// Console output shared by the whole program: the fatal exit, banner, usage and
// help screens, the spinner, and the table of exit statuses.
#pragma once

#include <cstdint>

namespace nimbrook
{

// Exit statuses, named once.
enum : int32_t {
    exit_ok = 0,
    exit_usage = 1,
    exit_nothing_done = 1, // nothing typed to hide, or no to replacing the output
    exit_bad_switch = 2,
    exit_many_names = 3,
    exit_no_name = 4,
    exit_cannot_open = 5,
    exit_temp_file = 6,
    exit_unknown_format = 7,
    exit_capacity = 8,
    exit_no_hidden_data = 9,
    exit_memory = 10,
    exit_eof = 11,
    exit_past_end = 12,
    exit_write_failed = 13,
    exit_no_random = 14,
    exit_bmp_no_picture = 20,
    exit_bmp_planes = 21,
    exit_bmp_depth = 22,
    exit_bmp_compressed = 23,
    exit_wav_not_pcm = 30,
    exit_wav_resolution = 31,
    exit_voc_resolution = 40,
    exit_png_signature = 50,
    exit_png_damaged = 51,
    exit_png_pixels = 52,
    exit_png_unsupported = 53,
};

// Calls fatal_halt once when set (the workers stop), writes "\n" first when
// verbosity is above 1, then message unchanged, calls fatal_cleanup once when set, and ends the run with status. With fatal_hook
// set (harnesses), the hook is called and must not return.
[[noreturn]] void fatal(int32_t status, const char *message);
// fatal with the message head, name, tail, where name is a file or chunk name
// written as it is (no format string).
[[noreturn]] void fatal_named(int32_t status, const char *head, const char *name, const char *tail);
[[noreturn]] void fail_eof();    // status 11
[[noreturn]] void fail_memory(); // status 10
[[noreturn]] void fail_write();  // status 13: a write, flush or close failed
void show_banner();
void report_banner(); // the banner, unless the run is quiet
[[noreturn]] void show_usage();
[[noreturn]] void show_help();
// --help and --version: banner and help screen, or banner and the version
// line, on standard output, then status 0 (13 when it cannot be written).
[[noreturn]] void show_help_on_stdout();
[[noreturn]] void show_version();
// Turns the spinner one step in a verbose run (one call per chunk of samples).
void show_spinner();
// The console's state (spinner, fatal_started, fatal_cleanup, fatal_halt) back to its start.
void console_reset();

// Gated reports: printf-style to standard error when verbosity allows.
void report(const char *format, ...) __attribute__((format(printf, 1, 2))); // verbosity != 0
void detail(const char *format, ...) __attribute__((format(printf, 1, 2))); // verbosity > 1
// detail, flushed at once: the step of a long run that is under way.
void progress(const char *format, ...) __attribute__((format(printf, 1, 2)));
// 1 when detail writes: for header fields that are read only to be shown.
int32_t details_shown();
// 1 in a run of -i: the capacity is reported and nothing is hidden or extracted.
int32_t info_mode();
// 1 when fatal ends the process (no harness hook catches it): a second
// thread may then outlive an early end of the run.
int32_t fatal_ends_process();
// A line beginning "Hint: " that names the cause of a refusal and the command
// that fixes it, written before the error: at verbosity 2, and at 1 and 3 only
// when standard error is a terminal, so that a script reading it sees the
// same lines as ever.
void hint(const char *format, ...) __attribute__((format(printf, 1, 2)));
int32_t hints_shown(); // 1 when hint writes
// Under -p, before "File seems not to contain hidden data.": the hint that the
// passphrase may be wrong, the message itself telling nothing more.
void hint_no_hidden_data();

} // namespace nimbrook
