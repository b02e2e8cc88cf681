// Command line and run driver: switches and file names, opening the media and
// payload streams, recognition, capacity check, main loop, closing report.
// Owns the options, the two streams, media_size, media_stat, stdout_was_closed
// and the next_block and block_processor slots.
#include "front/driver.h"
#include "base/console.h"
#include "base/media_io.h"
#include "base/scratch.h"
#include "base/state.h"
#include "engine/carrier.h"
#include "engine/spread.h"
#include "engine/stream.h"
#include "formats/bmp.h"
#include "formats/voc.h"
#include "formats/wav.h"
#include "front/output.h"
#include "front/passphrase.h"
#include "front/seal.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nimbrook
{

int32_t hide_mode;
int32_t verbosity;
int32_t fake_time;
int32_t change_colours;
int32_t unused_mode;
int32_t match_mode;
FILE *media_file;
FILE *payload_file;
int64_t media_size;
next_block_fn next_block;
block_processor_fn block_processor;
int32_t passphrase_mode;

const char *media_name;
const char *payload_name;
struct stat media_stat;
int32_t stdout_was_closed;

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
    if (verbosity != 0) show_banner();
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
        case 'M': match_mode = 1; break;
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
        if (arg[0] == '-' || (arg[0] == '/' && is_switch_group(arg))) {
            parse_switches(arg);
            continue;
        }
        if (payload_name != nullptr) {
            if (verbosity != 0) show_banner();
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

[[noreturn]] static void fail_media_open()
{
    fail_named("Error: Cannot open <", media_name, "> for steganography.\n");
}

[[noreturn]] static void fail_payload_open()
{
    fail_named("Error: Cannot open secret data file <", payload_name, ">.\n");
}

// Opens the media file for update (hiding) or reading. Anything but a regular
// file is refused before a byte is read, so that a FIFO cannot block the run.
static void open_media()
{
    const int flags = (hide_mode ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC;
    const int fd = open(media_name, flags);
    if (fd < 0) fail_media_open();
    if (fstat(fd, &media_stat) != 0 || !S_ISREG(media_stat.st_mode)) {
        close(fd);
        fail_media_open();
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    media_file = fdopen(fd, hide_mode ? "r+b" : "rb");
    if (media_file == nullptr) {
        close(fd);
        fail_media_open();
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
// anonymous scratch file, which becomes payload_file; returns its length.
// Under -p the passphrase is asked first and the copy is sealed as it is made,
// so that the payload never reaches a disk in the clear; *sealed is then 1.
static int64_t copy_to_temporary(FILE *in, int32_t *sealed)
{
    if (passphrase_mode) read_passphrase(1);
    if (in == stdin && isatty(0))
        report("Type the data to hide; they are read from the terminal until end of file "
               "(Ctrl-D on a line of its own).\n");
    detail("Reading data to hide ... ");
    if (verbosity > 1) std::fflush(stderr);
    const int64_t limit = copy_limit();
    int64_t payload_length = 0;
    if (passphrase_mode) {
        payload_file = seal_payload(fileno(in), -1, limit, &payload_length);
        *sealed = 1;
        detail("Done.\n");
        return payload_length;
    }
    payload_file = open_scratch();
    if (payload_file == nullptr) fatal(exit_temp_file, "Error: Unable to open temporary file");
    static uint8_t buffer[65536];
    for (;;) {
        const size_t n = std::fread(buffer, 1, sizeof buffer, in);
        if (n == 0) break;
        payload_length += static_cast<int64_t>(n);
        if (payload_length > limit)
            fatal(exit_capacity, "Error: Capacity of media file exhausted.\n");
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
// returns the payload's length (as the user gave it, before any sealing). A
// copy is sealed already under -p (*sealed 1); a file is sealed after the
// capacity check.
static int64_t open_payload_for_hiding(int32_t *sealed)
{
    *sealed = 0;
    if (payload_name == nullptr) {
        struct stat st;
        if (fstat(0, &st) == 0 && same_file(st)) refuse_same_file("standard input");
        return copy_to_temporary(stdin, sealed);
    }
    struct stat st;
    if (stat(payload_name, &st) != 0) fail_payload_open();
    if (same_file(st)) refuse_same_file(payload_name);
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        FILE *in = std::fopen(payload_name, "rb");
        if (in == nullptr) fail_payload_open();
        const int64_t length = copy_to_temporary(in, sealed);
        std::fclose(in);
        return length;
    }
    if (!S_ISREG(st.st_mode)) fail_payload_open();
    payload_file = std::fopen(payload_name, "rb");
    if (payload_file == nullptr) fail_payload_open();
    if (fstat(fileno(payload_file), &st) != 0 || !S_ISREG(st.st_mode)) fail_payload_open();
    if (same_file(st)) refuse_same_file(payload_name);
    fseeko(payload_file, 0, SEEK_END);
    return static_cast<int64_t>(st.st_size);
}

// Hiding under -p from a file: its payload_length bytes are sealed into a
// scratch file, which replaces payload_file.
static void seal_payload_file(int64_t payload_length)
{
    read_passphrase(1);
    if (lseek(fileno(payload_file), 0, SEEK_SET) != 0)
        fatal(exit_past_end, "Error: Reading past end of data to hide.\n");
    int64_t read_length = 0;
    FILE *sealed = seal_payload(fileno(payload_file), payload_length, -1, &read_length);
    std::fclose(payload_file);
    payload_file = sealed;
}

// Extracting: the output file or standard output, behind the unsealing stream
// under -p. A file's old contents stay until the run succeeds (or, written in
// place, until the hidden data are found).
static void open_payload_for_extracting()
{
    struct stat st;
    if (payload_name == nullptr) {
        if (fstat(1, &st) == 0 && same_file(st)) refuse_same_file("standard output");
    } else if (stat(payload_name, &st) == 0 && same_file(st)) {
        refuse_same_file(payload_name);
    }
    payload_file = output_open(payload_name, passphrase_mode);
    if (payload_file == nullptr) fail_payload_open();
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

static void close_media()
{
    const int32_t flushed = std::fflush(media_file) == 0;
    const int32_t failed = std::ferror(media_file) != 0;
    const int32_t closed = std::fclose(media_file) == 0;
    media_file = nullptr;
    if (hide_mode && (failed || !flushed || !closed)) fail_write();
    if (hide_mode && fake_time) {
        const struct timespec times[2] = {media_stat.st_atim, media_stat.st_mtim};
        utimensat(AT_FDCWD, media_name, times, 0);
    }
}

static int32_t recognise()
{
    const uint32_t first = read_u8();
    if (first == 'B') return open_bmp(&next_block);
    if (first == 'C') return open_voc(&next_block);
    if (first == 'R') return open_wav(&next_block);
    return 0;
}

int run_driver(int argc, char **argv)
{
    reset_state();
    guard_standard_descriptors();
    parse_command_line(argc, argv);
    if (verbosity != 0) show_banner();
    if (media_name == nullptr) fatal(exit_no_name, "Error: Required filename missing.\n");
    // Info mode ignores -p; a build without libsodium refuses it before any file is opened.
    if (verbosity == 3) passphrase_mode = 0;
    if (passphrase_mode && !seal_available())
        fatal(exit_bad_switch, "Error: No passphrase support (-p): built without libsodium.\n");

    open_media();
    if (!recognise()) fatal(exit_unknown_format, "Error: File format not recognized.\n");

    if (verbosity == 3) {
        const int64_t raw = sample_count * density / 8;
        int64_t bytes = capacity_for(prefix_bits_for(raw));
        if (bytes < 0) bytes = 0;
        std::fprintf(stderr, "You may hide up to %d bytes in <%s>.\n", static_cast<int>(bytes),
                     media_name);
        verbosity = 0;
        close_media();
        return exit_ok;
    }

    if (hide_mode) {
        int32_t sealed = 0;
        const int64_t payload_length = open_payload_for_hiding(&sealed);
        // The capacity check counts what is stored: sealed, the payload grows.
        stored_length = passphrase_mode ? sealed_length(payload_length) : payload_length;
        if (stored_length > capacity_for(prefix_bits_for(stored_length)))
            fatal(exit_capacity, "Error: Capacity of media file exhausted.\n");
        if (passphrase_mode && !sealed) seal_payload_file(payload_length);
        block_processor = embed_block;
        take_start();
    } else {
        if (passphrase_mode) read_passphrase(0);
        open_payload_for_extracting();
        block_processor = extract_block;
        push_start();
    }
    detail(hide_mode ? "Hiding ... " : "Unveiling ... ");
    if (verbosity > 1) std::fflush(stderr);

    for (int64_t n = next_block(); n != 0; n = next_block())
        block_processor(n);
    media_write_back();
    media_window_release();
    close_payload();
    close_media();
    if (payload_remaining != 0) fail_eof();

    if (verbosity == 0) return exit_ok;
    // The closing line counts the bytes carried in the media (sealed, under -p).
    detail("Done.\n%ld Bytes %s file <%s>.\n", static_cast<long>(stored_length),
           hide_mode ? "hidden in" : "recovered from", media_name);
    std::fputs("Steganographic operation finished.\n", stderr);
    return exit_ok;
}

} // namespace nimbrook
