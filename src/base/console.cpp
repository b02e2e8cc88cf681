// fatal and its wrappers, the banner, usage and help texts, the spinner and the
// verbosity-gated reports: every test of verbosity is made here. Owns
// fatal_started, fatal_cleanup and fatal_halt (state.h), the hook fatal_hook (harness.h)
// and, as statics, spinner_index, the last spinner character shown.
#include "base/console.h"
#include "base/harness.h"
#include "base/state.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace nimbrook
{

static int32_t spinner_index; // 0..3: the last spinner character shown
fatal_hook_fn fatal_hook;
static int32_t fatal_started;
event_fn fatal_cleanup;
event_fn fatal_halt;

void console_reset()
{
    spinner_index = 3;
    fatal_started = 0;
    fatal_cleanup = nullptr;
    fatal_halt = nullptr;
}

// Workers still computing stop first: none runs or starts a task (a
// write-back above all) once the run is being ended. Called once, like the
// cleanup.
static void halt_workers()
{
    const event_fn halt = fatal_halt;
    fatal_halt = nullptr;
    if (halt != nullptr) halt();
}

void fatal(int32_t status, const char *message)
{
    // A stream that filters the output (the unsealing of -p) must not judge
    // the bytes that the exit still flushes through it.
    fatal_started = 1;
    halt_workers();
    if (verbosity > 1) std::fputs("\n", stderr);
    std::fputs(message, stderr);
    // Once: a fault inside the cleanup ends the run without coming back here.
    const event_fn cleanup = fatal_cleanup;
    fatal_cleanup = nullptr;
    if (cleanup != nullptr) cleanup();
    if (fatal_hook != nullptr) {
        std::fflush(stderr);
        fatal_hook(status);
    }
    std::exit(status);
}

void fatal_named(int32_t status, const char *head, const char *name, const char *tail)
{
    halt_workers();
    if (verbosity > 1) std::fputs("\n", stderr);
    std::fputs(head, stderr);
    std::fputs(name, stderr);
    verbosity = 0; // the line goes on: no newline in front of its end
    fatal(status, tail);
}

void fail_eof()
{
    fatal(exit_eof, "Error: Unexpected end of file encountered - aborting.\n");
}

void fail_memory()
{
    fatal(exit_memory, "Error: Not enough memory - aborting.\n");
}

void fail_write()
{
    fatal(exit_write_failed, "Error: Write failed - aborting.\n");
}

static const char banner_text[] = "Nimbrook v2.0 - hides secret files in BMP/WAV/VOC\n\n";

void show_banner()
{
    std::fputs(banner_text, stderr);
}

void report_banner()
{
    if (verbosity != 0) show_banner();
}

void show_usage()
{
    show_banner();
    fatal(exit_usage, "usage:\n"
                      "    Nimbrook [-v|-q] [-nf] [-nc] [-u|-nu] <mediafile> [<file-to-hide>]\n"
                      "or: Nimbrook -x [-v|-q] <mediafile> [<extracted-file>]\n"
                      "or: Nimbrook -i <mediafile>\n"
                      "\n"
                      "    Nimbrook -h for help.\n");
}

// The help screen: the switches of the first version in its own columns, then
// the two that came later and where the rest is written.
static const char help_text[] =
    " Info about a multimedia file and its hiding capacity:\n"
    "    Nimbrook -i <mediafile>\n"
    " Hide secret data in a multimedia file:\n"
    "    Nimbrook [-options] <mediafile> <secret.in>\n"
    "   or using pipes:\n"
    "    <other program> | Nimbrook [-options] <mediafile>\n"
    " Extract secret data out of a multimedia file:\n"
    "    Nimbrook -x [-options] <mediafile> <secret.out>\n"
    "   or using pipes:\n"
    "    Nimbrook -x [-options] <mediafile> | <other program>\n"
    "\n"
    " Options may appear anywhere on the command line and be combined:\n"
    "  -x  eXtract (default is hiding)    -v  Verbose: detailed report\n"
    "  -i  Info about file and capacity   -q  Quiet: only fatal errors\n"
    "  -h  (or ?) Help (this screen)\n"
    "                                         'NOT'-options:\n"
    "                                    -nf  do Not Fake File modification time\n"
    " For 256 color bitmaps (BMP) only:  -nc  do Not Change palette Colors\n"
    "  -u  use more UnUsed pal. entries  -nu  do Not use any UnUsed pal. entries\n"
    "  -m  Match samples (+-1 steps)      -p  Passphrase: encrypt secret data\n"
    " More about every option: man nimbrook\n";

void show_help()
{
    show_banner();
    fatal(exit_ok, help_text);
}

// Ends the run with status 0 after text went to standard output, or with
// status 13 when it could not be written.
[[noreturn]] static void end_on_stdout(const char *text)
{
    const int32_t written = std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0;
    verbosity = 0; // nothing more on standard error, not even a newline
    if (!written) fail_write();
    fatal(exit_ok, "");
}

void show_help_on_stdout()
{
    std::fputs(banner_text, stdout);
    end_on_stdout(help_text);
}

void show_version()
{
    std::fputs(banner_text, stdout);
    end_on_stdout(NIMBROOK_HAVE_SODIUM ? "nimbrook " NIMBROOK_VERSION " (-p with libsodium)\n"
                                       : "nimbrook " NIMBROOK_VERSION
                                         " (without -p: built without libsodium)\n");
}

void show_spinner()
{
    if (verbosity <= 1) return;
    static const char spinner_chars[4] = {'-', '\\', '|', '/'};
    spinner_index = (spinner_index + 1) % 4;
    std::fputc(spinner_chars[spinner_index], stderr);
    std::fputc('\b', stderr);
    std::fflush(stderr);
}

void report(const char *format, ...)
{
    if (verbosity == 0) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

int32_t hints_shown()
{
    // The capacity report (-i) prints its usual lines to scripts too: like the
    // default verbosity, it shows hints to a terminal only.
    if (verbosity == 2) return 1;
    return verbosity != 0 && isatty(2);
}

void hint(const char *format, ...)
{
    if (!hints_shown()) return;
    std::fputs("Hint: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void hint_no_hidden_data()
{
    if (!passphrase_mode || !hints_shown()) return;
    // Verbose, the progress line ("Unveiling ... ") is still open.
    if (verbosity > 1) std::fputs("\n", stderr);
    hint("With -p this message also stands for a wrong passphrase: the file may hold "
         "no hidden data, or the passphrase is not the one it was hidden with.\n");
}

void detail(const char *format, ...)
{
    if (verbosity <= 1) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void progress(const char *format, ...)
{
    if (verbosity <= 1) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fflush(stderr);
}

int32_t details_shown()
{
    return verbosity > 1;
}

int32_t fatal_ends_process()
{
    return fatal_hook == nullptr;
}

int32_t info_mode()
{
    return verbosity == 3;
}

} // namespace nimbrook
