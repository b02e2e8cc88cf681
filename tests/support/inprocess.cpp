// In-process runs of the driver with fatal turned into a return.
#include "support/inprocess.h"

#include "base/console.h"
#include "base/harness.h"
#include "base/state.h"
#include "front/driver.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

namespace nimbrook_test
{

namespace
{

// Runs the driver as a plain function call and turns a fatal ending into a returned status.
// run_in_process swaps stderr and installs the hook, run_guarded sets the jump target, and
// return_from_fatal stores its findings in these variables before jumping back there. They and
// stderr are shared by the whole process, so runs must follow one another, never overlap.
std::jmp_buf fatal_jump;
int fatal_status;
long fatal_count;
bool fatal_workers_busy;

void return_from_fatal(int32_t status)
{
    fatal_status = status;
    fatal_workers_busy = nimbrook::chains_open != 0 || nimbrook::pool_running != 0;
    ++fatal_count;
    std::longjmp(fatal_jump, 1);
}

FILE *discard_stream()
{
    // Opened once and kept for later runs, so run_in_process closes its stream only when
    // capturing.
    static FILE *null_stream = std::fopen("/dev/null", "w");
    if (null_stream == nullptr) std::abort();
    return null_stream;
}

// Closes what a run that ended in fatal left open; standard streams stay.
void close_leftovers()
{
    if (nimbrook::media_file != nullptr) std::fclose(nimbrook::media_file);
    FILE *p = nimbrook::payload_file;
    if (p != nullptr && p != stdin && p != stdout && p != stderr) std::fclose(p);
    if (p == stdout) std::fflush(stdout);
    nimbrook::media_file = nullptr;
    nimbrook::payload_file = nullptr;
}

int run_guarded(int argc, char **argv)
{
    // setjmp gives 0 on the direct call and 1 after the hook's longjmp, which is valid only while
    // this frame is active.
    if (setjmp(fatal_jump) != 0) return fatal_status;
    return nimbrook::run_driver(argc, argv);
}

} // namespace

inprocess_result run_in_process(const std::vector<std::string> &args, bool capture_err)
{
    std::vector<std::string> argv_s;
    argv_s.push_back("nimbrook");
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // The pointers refer into argv_s, which must not grow from here on.
    for (std::string &s : argv_s)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    char *err_text = nullptr;
    size_t err_len = 0;
    FILE *err = capture_err ? open_memstream(&err_text, &err_len) : discard_stream();
    if (err == nullptr) std::abort();
    FILE *saved_stderr = stderr;
    stderr = err;
    nimbrook::fatal_hook = return_from_fatal;
    // Runs in process are many: the key derivation of -p at its least cost.
    nimbrook::pwhash_cheap = 1;

    inprocess_result r;
    // Only the hook sets this, so without the reset a normal run would report an earlier run's
    // value.
    fatal_workers_busy = false;
    r.status = run_guarded(static_cast<int>(argv_s.size()), argv.data());

    std::fflush(stderr);
    stderr = saved_stderr;
    nimbrook::fatal_hook = nullptr;
    nimbrook::alloc_fail_countdown = 0;
    nimbrook::pwhash_cheap = 0;
    // Read before reset_state clears the driver's state.
    r.loop_started = nimbrook::block_processor != nullptr;
    r.workers_busy = fatal_workers_busy;
    close_leftovers();
    nimbrook::reset_state(); // also releases tables a run that ended early still held
    if (capture_err) {
        // Closing brings err_text and err_len up to date; the buffer is then the caller's to free.
        std::fclose(err);
        r.err.assign(err_text, err_len);
        std::free(err_text);
    }
    return r;
}

long fatal_endings()
{
    return fatal_count;
}

bool known_status(int status)
{
    using namespace nimbrook;
    return (status >= exit_ok && status <= exit_no_random) ||
           (status >= exit_bmp_no_picture && status <= exit_bmp_compressed) ||
           status == exit_wav_not_pcm || status == exit_wav_resolution ||
           status == exit_voc_resolution ||
           (status >= exit_png_signature && status <= exit_png_unsupported);
}

void set_passphrase_variable(const char *passphrase)
{
    // Static because putenv keeps the pointer itself in the environment instead of copying the
    // text.
    static char entry[1100];
    std::snprintf(entry, sizeof entry, "NIMBROOK_PASSPHRASE=%s", passphrase);
    putenv(entry);
}

} // namespace nimbrook_test
