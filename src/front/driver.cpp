// Command line and run driver: switches and file names, opening the media and
// payload streams, recognition, capacity check, main loop, closing report.
// Writes the run's options and streams (state.h, defined in base/state.cpp);
// owns block_processor (harness.h: tests read it) and, as statics,
// payload_name, stdout_was_closed, fake_time and the next_block slot.
#include "front/driver.h"
#include "base/console.h"
#include "base/harness.h"
#include "base/media_io.h"
#include "base/scratch.h"
#include "base/state.h"
#include "engine/carrier.h"
#include "engine/spread.h"
#include "engine/stream.h"
#include "formats/png.h"
#include "formats/recognise.h"
#include "formats/signatures.h"
#include "front/keyed.h"
#include "front/output.h"
#include "front/passphrase.h"
#include "front/seal.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbrook
{

block_processor_fn block_processor;

static int32_t fake_time;         // 1: restore the media time stamps after hiding; parse_switches
static const char *payload_name;  // second file name, or nullptr; parse_command_line
static int32_t stdout_was_closed; // 1: descriptor 1 was closed at start
static next_block_fn next_block;  // block walker; the recogniser, palette_prepare

void driver_reset()
{
    block_processor = nullptr;
    fake_time = 1;
    payload_name = nullptr;
    stdout_was_closed = 0;
    next_block = nullptr;
}

// Descriptors 0 to 2 closed at start are opened on /dev/null, so that the media
// file can never become standard input, output or error.
static void guard_standard_descriptors()
{
    stdout_was_closed = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == 1) stdout_was_closed = 1;
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened != fd && opened >= 0) close(opened);
    }
}

// 1 when every character of a switch group after its first one is a switch
// letter, and every N is followed by C, F or U.
static int32_t is_switch_group(const char *arg)
{
    for (const char *p = arg + 1; *p != '\0'; ++p) {
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
        if (c == 'N') {
            const char next = static_cast<char>(std::toupper(static_cast<unsigned char>(p[1])));
            if (next != 'C' && next != 'F' && next != 'U') return 0;
            ++p;
        } else if (std::strchr("H?IXQVUMP", c) == nullptr) {
            return 0;
        }
    }
    return 1;
}

static void switch_error(const char *message)
{
    report_banner();
    fatal(exit_bad_switch, message);
}

static void parse_switches(const char *arg)
{
    for (const char *p = arg + 1; *p != '\0'; ++p) {
        switch (std::toupper(static_cast<unsigned char>(*p))) {
        case 'H':
        case '?': show_help();
        case 'I':
            verbosity = 3;
            hide_mode = 0;
            break;
        case 'X': hide_mode = 0; break;
        case 'Q': verbosity = 0; break;
        case 'V': verbosity = 2; break;
        case 'U': unused_mode = 2; break;
        case 'M': embedding = embed_match; break;
        case 'P': passphrase_mode = 1; break;
        case 'N':
            ++p;
            switch (std::toupper(static_cast<unsigned char>(*p))) {
            case 'C': change_colours = 0; break;
            case 'F': fake_time = 0; break;
            case 'U': unused_mode = 0; break;
            default: switch_error("Error: Not a valid negation switch.\n");
            }
            break;
        default: switch_error("Error: Invalid switch.\n");
        }
    }
}

// Examines the arguments from the last to the first.
static void parse_command_line(int argc, char **argv)
{
    if (argc < 2) show_usage();
    for (int i = argc - 1; i >= 1; --i) {
        const char *arg = argv[i];
        // The two long options every Unix tool knows, examined like -h. Their
        // text goes to standard output: closed, it is a failed write.
        const int32_t help = std::strcmp(arg, "--help") == 0;
        const int32_t version = std::strcmp(arg, "--version") == 0;
        if ((help || version) && stdout_was_closed) fail_write();
        if (help) show_help_on_stdout();
        if (version) show_version();
        if (arg[0] == '-' || (arg[0] == '/' && is_switch_group(arg))) {
            parse_switches(arg);
            continue;
        }
        if (payload_name != nullptr) {
            report_banner();
            fatal(exit_many_names, "Error: More than two filenames specified.\n");
        }
        payload_name = media_name;
        media_name = arg;
    }
}

// Writes the start of an open-failure line with the name, then ends the run
// with the rest of it and no newline in between.
[[noreturn]] static void fail_named(const char *head, const char *name, const char *tail)
{
    std::fputs(head, stderr);
    std::fputs(name, stderr);
    verbosity = 0;
    fatal(exit_cannot_open, tail);
}

// Reason given to the open failures for a name that opened but is not a
// regular file.
constexpr int not_regular = -1;

// The system's reason for an open failure: error, or not_regular with the
// file's type. The message that follows stays as it always was.
static void hint_open_reason(const char *name, int error, mode_t type)
{
    if (error == not_regular && S_ISDIR(type)) error = EISDIR;
    if (error == not_regular)
        hint("<%s> is not a regular file (a FIFO, a device or a socket).\n", name);
    else if (error > 0)
        hint("<%s>: %s.\n", name, std::strerror(error));
}

[[noreturn]] static void fail_media_open(int error, mode_t type = 0)
{
    hint_open_reason(media_name, error, type);
    fail_named("Error: Cannot open <", media_name, "> for steganography.\n");
}

[[noreturn]] static void fail_payload_open(int error, mode_t type = 0)
{
    hint_open_reason(payload_name, error, type);
    fail_named("Error: Cannot open secret data file <", payload_name, ">.\n");
}

// The payload does not fit: the hint gives the payload's size (more than
// `length` when its copy stopped early) and the room, sealed under -p.
[[noreturn]] static void fail_capacity(int64_t length, int32_t at_least)
{
    if (hints_shown()) {
        int64_t most = passphrase_mode ? keyed_room() : largest_payload();
        if (most < 0) most = 0;
        const char *more = at_least ? "more than " : "";
        hint("The data to hide have %s%lld bytes, and <%s> takes at most %lld%s.\n", more,
             static_cast<long long>(length), media_name, static_cast<long long>(most),
             passphrase_mode ? " under -p" : "");
    }
    fatal(exit_capacity, "Error: Capacity of media file exhausted.\n");
}

// Opens the media file for update (hiding) or reading. Anything but a regular
// file is refused before a byte is read, so that a FIFO cannot block the run.
static void open_media()
{
    const int flags = (hide_mode ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC;
    const int fd = open(media_name, flags);
    if (fd < 0) fail_media_open(errno);
    const int32_t stated = fstat(fd, &media_stat) == 0;
    if (!stated || !S_ISREG(media_stat.st_mode)) {
        const int error = stated ? not_regular : errno;
        close(fd);
        fail_media_open(error, stated ? media_stat.st_mode : 0);
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    media_file = fdopen(fd, hide_mode ? "r+b" : "rb");
    if (media_file == nullptr) {
        const int error = errno;
        close(fd);
        fail_media_open(error);
    }
    // A larger stream buffer lets rows and blocks written one after another
    // leave in few system calls.
    std::setvbuf(media_file, nullptr, _IOFBF, 1 << 16);
    media_io_reset();
    media_size = static_cast<int64_t>(media_stat.st_size);
}

static int32_t same_file(const struct stat &st)
{
    return st.st_dev == media_stat.st_dev && st.st_ino == media_stat.st_ino;
}

// Media and payload are one file: extraction would truncate the media before
// reading it, hiding would read the payload while it is being changed.
static void refuse_same_file(const char *shown)
{
    fail_named("Error: Secret data file <", shown, "> is the media file itself.\n");
}

// Largest payload any prefix class admits: a copy stops once it passes this.
static int64_t copy_limit()
{
    const int64_t most = capacity_for(8);
    return most < 0 ? 0 : most;
}

// Copies a non-seekable payload stream (standard input or a pipe) into an
// anonymous scratch file in TMPDIR, which becomes payload_file; returns its
// length. Under -p the copy is sealed as it is written: no plain byte of a
// payload to seal reaches a disk.
static int64_t copy_to_temporary(FILE *in)
{
    progress("Reading data to hide ... ");
    payload_file = passphrase_mode ? open_sealed_scratch() : open_scratch();
    if (payload_file == nullptr) fatal(exit_temp_file, "Error: Unable to open temporary file");
    const int64_t limit = copy_limit();
    static uint8_t buffer[65536];
    int64_t payload_length = 0;
    for (;;) {
        const size_t n = std::fread(buffer, 1, sizeof buffer, in);
        if (n == 0) break;
        payload_length += static_cast<int64_t>(n);
        if (payload_length > limit) fail_capacity(limit, 1);
        if (std::fwrite(buffer, 1, n, payload_file) != n) fail_write();
        // A terminal ends the data once (Ctrl-D) and may be read on after it:
        // reading again would wait for more.
        if (std::feof(in)) break;
    }
    if (std::ferror(in)) fatal(exit_past_end, "Error: Cannot read the data to hide.\n");
    if (std::fflush(payload_file) != 0) fail_write();
    detail("Done.\n");
    return payload_length;
}

// Hiding: the payload file or a copy of standard input becomes payload_file;
// returns the payload's length (as the user gave it, before any sealing).
static int64_t open_payload_for_hiding()
{
    if (payload_name == nullptr) {
        struct stat st;
        if (fstat(0, &st) == 0 && same_file(st)) refuse_same_file("standard input");
        if (isatty(0))
            report("Type the data to hide; they are read from the terminal until end of file "
                   "(Ctrl-D on a line of its own).\n");
        return copy_to_temporary(stdin);
    }
    struct stat st;
    if (stat(payload_name, &st) != 0) fail_payload_open(errno);
    if (same_file(st)) refuse_same_file(payload_name);
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        FILE *in = std::fopen(payload_name, "rb");
        if (in == nullptr) fail_payload_open(errno);
        const int64_t length = copy_to_temporary(in);
        std::fclose(in);
        return length;
    }
    if (!S_ISREG(st.st_mode)) fail_payload_open(not_regular, st.st_mode);
    payload_file = std::fopen(payload_name, "rb");
    if (payload_file == nullptr) fail_payload_open(errno);
    if (fstat(fileno(payload_file), &st) != 0 || !S_ISREG(st.st_mode))
        fail_payload_open(not_regular, st.st_mode);
    if (same_file(st)) refuse_same_file(payload_name);
    fseeko(payload_file, 0, SEEK_END);
    return static_cast<int64_t>(st.st_size);
}

// Hiding from a terminal that gave no data at all is taken for a forgotten -x:
// nothing is written, so that the hidden data stay.
static void refuse_nothing_typed(int64_t payload_length)
{
    if (payload_name != nullptr || payload_length != 0 || !isatty(0)) return;
    hint("To extract what is hidden, add -x: nimbrook -x <mediafile> [<file>]\n");
    fatal(exit_nothing_done, "Error: Nothing typed to hide - the media file is unchanged.\n");
}

// With a person at the terminal (standard input and error both terminals), a
// non-empty file is replaced only when the answer is yes. Scripts, whose
// standard input or error is no terminal, get no question.
static void confirm_replacing(const char *name)
{
    struct stat st;
    if (!isatty(0) || !isatty(fileno(stderr))) return;
    if (stat(name, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return;
    std::fprintf(stderr, "Replace <%s>, which holds %lld bytes? [y/N] ", name,
                 static_cast<long long>(st.st_size));
    std::fflush(stderr);
    char answer[16] = "";
    const int32_t read = std::fgets(answer, sizeof answer, stdin) != nullptr;
    if (read && (std::strcmp(answer, "y\n") == 0 || std::strcmp(answer, "Y\n") == 0 ||
                 strcasecmp(answer, "yes\n") == 0))
        return;
    if (!read) std::fputs("\n", stderr); // end of input ends no line on the screen
    fatal(exit_nothing_done, "Error: Output file kept - nothing extracted.\n");
}

// Extracting, before anything is asked or opened: the output may not be the
// media file, and an existing file is replaced only when the user agrees.
static void check_output_name()
{
    struct stat st;
    if (payload_name == nullptr) {
        if (fstat(1, &st) == 0 && same_file(st)) refuse_same_file("standard output");
        return;
    }
    if (stat(payload_name, &st) == 0 && same_file(st)) refuse_same_file(payload_name);
    confirm_replacing(payload_name);
}

// Extracting: the output file or standard output, behind the unsealing stream
// under -p. A file's old contents stay until the run succeeds (or, written in
// place, until the hidden data are found).
static void open_payload_for_extracting()
{
    errno = 0;
    payload_file = output_open(payload_name, passphrase_mode);
    if (payload_file == nullptr) fail_payload_open(errno);
}

// After the main loop: the payload to hide is closed; the extraction output is
// judged (whole, authenticated) and committed.
static void close_payload()
{
    if (hide_mode) {
        std::fclose(payload_file);
        payload_file = nullptr;
        return;
    }
    output_finish(payload_remaining == 0);
    payload_file = nullptr;
    if (payload_name == nullptr && stdout_was_closed) fail_write();
}

// After a commit (a picture written anew) the media file is the samples file,
// read to its end and no longer needed: the name already holds the new
// picture, so how its close goes does not matter.
static void close_media(int32_t committed)
{
    const int32_t flushed = std::fflush(media_file) == 0;
    const int32_t failed = std::ferror(media_file) != 0;
    const int32_t closed = std::fclose(media_file) == 0;
    media_file = nullptr;
    if (hide_mode && !committed && (failed || !flushed || !closed)) fail_write();
    if (hide_mode && fake_time) {
        const struct timespec times[2] = {media_stat.st_atim, media_stat.st_mtim};
        utimensat(AT_FDCWD, media_name, times, 0);
    }
}

int run_driver(int argc, char **argv)
{
    reset_state();
    guard_standard_descriptors();
    parse_command_line(argc, argv);
    report_banner();
    if (media_name == nullptr) {
        hint("Name the media file: nimbrook [-options] <mediafile> [<file>]; "
             "nimbrook --help lists the options, nimbrook --version shows the version.\n");
        fatal(exit_no_name, "Error: Required filename missing.\n");
    }
    // Under -p no pixel is known to switch before the coding: the palette
    // colours stay where they are.
    if (passphrase_mode) change_colours = 0;
    // -p is its own embedding mode, whatever -m says.
    if (passphrase_mode) embedding = embed_keyed;
    // Info mode reports, with -p, the room of -p, and needs no libsodium for
    // that; a build without it refuses -p otherwise before any file is opened.
    if (passphrase_mode && !info_mode() && !seal_available())
        fatal(exit_bad_switch, "Error: No passphrase support (-p): built without libsodium.\n");

    open_media();
    if (!recognise_media(&next_block)) {
        hint_other_format();
        fatal(exit_unknown_format, "Error: File format not recognized.\n");
    }

    if (info_mode()) {
        const int64_t raw = sample_count * density / 8;
        int64_t bytes = passphrase_mode ? keyed_room() : capacity_for(prefix_bits_for(raw));
        if (bytes < 0) bytes = 0;
        std::fprintf(stderr, "You may hide up to %d bytes in <%s>.\n", static_cast<int>(bytes),
                     media_name);
        verbosity = 0;
        close_media(0);
        return exit_ok;
    }

    int64_t payload_length = 0;
    if (hide_mode) {
        payload_length = open_payload_for_hiding();
        refuse_nothing_typed(payload_length);
        stored_length = payload_length;
        const int64_t room =
            passphrase_mode ? keyed_room() : capacity_for(prefix_bits_for(payload_length));
        if (payload_length > room) fail_capacity(payload_length, 0);
        if (passphrase_mode) {
            read_passphrase(1);
        } else {
            block_processor = embed_block;
            take_start();
        }
    } else {
        check_output_name();
        if (passphrase_mode) read_passphrase(0);
        open_payload_for_extracting();
        if (!passphrase_mode) {
            block_processor = extract_block;
            push_start();
        }
    }
    progress(hide_mode ? "Hiding ... " : "Unveiling ... ");

    if (embedding == embed_keyed)
        stored_length =
            hide_mode ? keyed_hide(payload_length, &next_block) : keyed_extract(&next_block);
    else
        for (int64_t n = next_block(); n != 0; n = next_block())
            block_processor(n);
    media_write_back();
    media_window_release();
    // A picture written anew replaces the old one only when all was hidden.
    const int32_t committed = hide_mode && media_commit != nullptr && payload_remaining == 0;
    if (committed) media_commit();
    close_payload();
    close_media(committed);
    if (payload_remaining != 0) fail_eof();

    // The closing line counts the bytes carried in the media (sealed, under -p).
    detail("Done.\n%ld Bytes %s file <%s>.\n", static_cast<long>(stored_length),
           hide_mode ? "hidden in" : "recovered from", media_name);
    if (media_new_size >= 0)
        detail("File size %lld Bytes before, %lld Bytes after.\n",
               static_cast<long long>(media_stat.st_size), static_cast<long long>(media_new_size));
    report("Steganographic operation finished.\n");
    return exit_ok;
}

} // namespace nimbrook
