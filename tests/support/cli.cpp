// Child-process runner, shell lines, fixed texts and file helpers of the tests.
#include "support/cli.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nimbrook_test
{

namespace
{

// Starts the program under test or a shell line as a child process and gathers its exit status and
// output. run_nimbrook makes a fresh directory, forks, and has the child point descriptors 0 to 2
// at files before it execs; the parent waits first and reads those files afterwards. Because files
// and not pipes hold the output, a child that writes a lot cannot block while the parent waits.
// Temporary directories share one base that is removed at exit. The have_ functions probe for
// outside programs once per process and keep the answer.
std::string slurp_fd(int fd)
{
    std::string s;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}

// The base directory is made on the first call and its path kept, so later calls return the same
// one and the exit handler is registered once.
std::string base_temp()
{
    static std::string base;
    if (base.empty()) {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/nimbrook-test-XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (d == nullptr) std::abort();
        base = d;
        // The directory is world-writable so that tests may run the tool as another user.
        chmod(base.c_str(), 01777);
        // std::atexit takes a plain function, so the lambda cannot capture and reaches these two
        // through static storage. Both are initialized before the handler is registered, which
        // means to_remove is destroyed only after the handler has run.
        static std::string to_remove = base;
        static pid_t creator = getpid();
        std::atexit([] {
            // Forked children (death tests) run exit handlers too: only the creator cleans up.
            if (getpid() != creator) return;
            const std::string cmd = "rm -rf '" + to_remove + "'";
            if (std::system(cmd.c_str()) != 0) {
            }
        });
    }
    return base;
}

} // namespace

// The process id keeps names apart after a fork: a child inherits both the base and the counter,
// and would otherwise pick the same next name as its parent. Process 4711 gets d4711_1, then
// d4711_2.
std::string temp_dir()
{
    static int counter;
    const std::string d =
        base_temp() + "/d" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    mkdir(d.c_str(), 0777);
    // mkdir's mode is cut down by the umask (022 turns 0777 into 0755), so the mode is set again
    // to let another user write here.
    chmod(d.c_str(), 0777);
    return d;
}

namespace
{

// fork, tried again a while when the system is short of processes or memory
// for the moment (a loaded machine running many sanitized tests at once).
pid_t fork_retrying()
{
    // Up to 51 attempts with 50 pauses of 20 ms, so about a second at least before giving up. The
    // caller then gets -1 with errno still set by the last fork.
    for (int tries = 0;; ++tries) {
        const pid_t pid = fork();
        if (pid >= 0 || (errno != EAGAIN && errno != ENOMEM) || tries == 50) return pid;
        usleep(20000);
    }
}

// In a child: runs argv, tried again a while on the failures that pass (a
// program file being written by another process, no memory or processes for
// the moment); when it cannot, says why on standard error and ends with 127.
[[noreturn]] void exec_retrying(char **argv)
{
    for (int tries = 0;; ++tries) {
        // execvp returns only when it failed, so reaching the next line already means an error.
        execvp(argv[0], argv);
        if ((errno != ETXTBSY && errno != EAGAIN && errno != ENOMEM) || tries == 50) break;
        usleep(20000);
    }
    // no allocation in a child of a process that may have threads
    const char *why = std::strerror(errno);
    for (const char *piece :
         {"test kit: cannot run ", static_cast<const char *>(argv[0]), ": ", why, "\n"})
        if (write(2, piece, std::strlen(piece)) < 0) break;
    // _exit skips the exit handlers and does not flush stdio buffers copied from the parent, whose
    // pending text would otherwise appear twice.
    _exit(127);
}

} // namespace

// Waits for a child: its exit status, 128 + the signal that ended it, or -1
// when it cannot be waited for.
int wait_status(int pid)
{
    int w = 0;
    // A signal that interrupts the wait only restarts it; the child is still there to be
    // collected.
    while (waitpid(pid, &w, 0) < 0)
        if (errno != EINTR) return -1;
    if (WIFEXITED(w)) return WEXITSTATUS(w);
    // A child ended by its alarm (SIGALRM, 14) is reported as 142.
    if (WIFSIGNALED(w)) return 128 + WTERMSIG(w);
    return -1;
}

run_result run_nimbrook(const std::vector<std::string> &args, const run_options &options)
{
    const std::string dir = temp_dir();
    // When both stdin_data and stdin_path are set, the data is written to that path first,
    // replacing what the file held, and the child then reads it from there.
    const std::string in_path = options.stdin_path.empty() ? dir + "/stdin" : options.stdin_path;
    if (options.stdin_data != nullptr) write_file(in_path, *options.stdin_data);
    const std::string out_path =
        options.stdout_path.empty() ? dir + "/stdout" : options.stdout_path;
    const std::string err_path = dir + "/stderr";

    std::vector<std::string> argv_s = options.prefix;
    argv_s.push_back(NIMBROOK_BIN);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    // Built before the fork, so the child need not allocate for it. The pointers lead into argv_s,
    // which must not change from here on.
    std::vector<char *> argv = argv_of(argv_s);

    const pid_t pid = fork_retrying();
    if (pid < 0) {
        // status keeps its initial -1, which no exit status or signal can produce, and err carries
        // the reason.
        run_result r;
        r.err = std::string("test kit: cannot fork: ") + std::strerror(errno) + "\n";
        return r;
    }
    if (pid == 0) {
        const bool have_in = options.stdin_data != nullptr || !options.stdin_path.empty();
        const int in = open(have_in ? in_path.c_str() : "/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        // 126 marks a redirection that could not be set up, apart from the 127 of a program that
        // could not be run.
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        close(in);
        close(out);
        close(err);
        // Closing comes after the dup2 calls, which would otherwise open these descriptors again.
        if (options.close_stdin) close(0);
        if (options.close_stdout) close(1);
        if (options.close_stderr) close(2);
        unsetenv("NIMBROOK_PASSPHRASE");
        // putenv keeps the pointer instead of copying the string. That holds here because the
        // child's copy of options.env lives until exec.
        for (const std::string &e : options.env)
            putenv(const_cast<char *>(e.c_str()));
        // A new session has no controlling terminal, so the program cannot reach one through
        // /dev/tty. setsid works because a freshly forked child does not lead a process group.
        if (options.no_terminal) setsid();
        // A pending alarm survives exec, so the limit covers the program, or the wrapper when
        // prefix names one.
        alarm(static_cast<unsigned>(options.timeout_seconds));
        exec_retrying(argv.data());
    }
    run_result r;
    r.status = wait_status(pid);
    // With a stdout_path the output stays in that file for the caller to read, and out is left
    // empty.
    if (options.stdout_path.empty()) {
        const bytes out = read_file(out_path);
        r.out.assign(out.begin(), out.end());
    }
    const bytes err = read_file(err_path);
    r.err.assign(err.begin(), err.end());
    return r;
}

// The pointers lead into the strings themselves. Adding to words or changing one afterwards can
// leave them dangling, as short strings are commonly stored inside the string object and move with
// it.
std::vector<char *> argv_of(std::vector<std::string> &words)
{
    std::vector<char *> argv;
    for (std::string &s : words)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    return argv;
}

// A file that cannot be opened gives the same empty result as an empty file; file_size tells the
// two apart.
bytes read_file(const std::string &path)
{
    bytes data;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return data;
    const std::string s = slurp_fd(fd);
    close(fd);
    data.assign(s.begin(), s.end());
    return data;
}

// Failing to open or fully write the file aborts the whole test process, since a case run on
// incomplete input would mislead.
void write_file(const std::string &path, const bytes &data)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) std::abort();
    std::fclose(f);
}

bool tool_available(const char *name)
{
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

const std::string banner = "Nimbrook v2.0 - hides secret files in BMP/WAV/VOC\n\n";

const std::string usage_text =
    "usage:\n"
    "    Nimbrook [-v|-q] [-nf] [-nc] [-u|-nu] <mediafile> [<file-to-hide>]\n"
    "or: Nimbrook -x [-v|-q] <mediafile> [<extracted-file>]\n"
    "or: Nimbrook -i <mediafile>\n"
    "\n"
    "    Nimbrook -h for help.\n";

const std::string help_text =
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

std::string put_file(const std::string &dir, const std::string &name, const bytes &data)
{
    const std::string path = dir + "/" + name;
    write_file(path, data);
    return path;
}

// The child keeps the caller's descriptors and gets no time limit, unlike run_nimbrook. With
// pipefail, "false | cat" gives 1 and not 0.
int run_shell(const std::string &command)
{
    // Not std::system: a shell that could not be started would look like one
    // whose command was not found (127).
    std::vector<std::string> words = {"bash", "-c", "set -o pipefail; " + command};
    std::vector<char *> argv = argv_of(words);
    const pid_t pid = fork_retrying();
    if (pid < 0) {
        std::fprintf(stderr, "test kit: cannot fork: %s\n", std::strerror(errno));
        return -1;
    }
    if (pid == 0) exec_retrying(argv.data());
    return wait_status(pid);
}

std::string shell_quote(const std::string &s)
{
    // Nothing can be escaped inside single quotes, so a quote in s closes the string, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'. An empty s gives '', which the
    // shell still sees as an argument.
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

std::string binary()
{
    return NIMBROOK_BIN;
}

run_result run_on_media(const std::string &media_path, const std::vector<std::string> &args,
                        const run_options &options)
{
    std::vector<std::string> a;
    // Only an argument that is exactly "@" is replaced; one that merely contains it passes
    // unchanged.
    for (const std::string &s : args)
        a.push_back(s == "@" ? media_path : s);
    return run_nimbrook(a, options);
}

std::string put_temp(const std::string &name, const bytes &data)
{
    return put_file(temp_dir(), name, data);
}

bool has_sanitizer_report(const std::string &err)
{
    return err.find("runtime error") != std::string::npos ||
           err.find("AddressSanitizer") != std::string::npos ||
           err.find("Assertion") != std::string::npos;
}

// A directory that cannot be opened gives an empty set, just like an empty directory.
std::set<std::string> names_in(const std::string &dir)
{
    std::set<std::string> found;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return found;
    while (const dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            found.insert(e->d_name);
    closedir(d);
    return found;
}

int64_t file_size(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

// Only the text counts and the exit status is ignored, because some programs print their name
// along with a usage error. The appended redirection applies to the last command when several are
// joined.
bool tool_reports(const std::string &command, const std::string &marker)
{
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return false;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out.find(marker) != std::string::npos;
}

bool have_imagemagick()
{
    static const bool real = tool_reports("convert -version", "ImageMagick") &&
                             tool_reports("identify -version", "ImageMagick");
    return real;
}

bool have_sox()
{
    static const bool real =
        tool_reports("sox --version", "SoX") && tool_reports("soxi 2>&1", "SoX");
    return real;
}

bool have_strace()
{
    static const bool real = tool_reports("strace -V", "strace -- version");
    return real;
}

bool have_valgrind()
{
    static const bool real = tool_reports("valgrind --version", "valgrind-");
    return real;
}

bool have_runuser()
{
    // The user check comes first, so runuser is not even started without root.
    static const bool real =
        getuid() == 0 && tool_reports("runuser -u nobody -- echo ran-as-nobody", "ran-as-nobody");
    return real;
}

bool have_unshare()
{
    // Mounting over /proc shows that the mount is permitted. It happens in the mount namespace
    // that unshare -m creates for the shell.
    static const bool real =
        getuid() == 0 &&
        tool_reports("unshare -m sh -c 'mount -t tmpfs none /proc && echo own-mounts'",
                     "own-mounts");
    return real;
}

bool have_gpg()
{
    static const bool real = tool_reports("gpg --version", "GnuPG");
    return real;
}

bool have_age()
{
    static const bool real =
        tool_reports("age --help", "--decrypt") && tool_reports("age-keygen --help", "age-keygen");
    return real;
}

bool have_keyed_reader()
{
    // A successful import prints nothing, so this probe goes by the exit status and not by a
    // marker.
    static const bool real =
        run_shell("/usr/bin/python3 -c 'import nacl.bindings' >/dev/null 2>&1") == 0;
    return real;
}

bool have_pngcheck()
{
    static const bool real = tool_reports("pngcheck -h", "PNGcheck");
    return real;
}

bool have_pillow()
{
    static const bool real = tool_reports(
        "/usr/bin/python3 -c 'import PIL; print(\"Pillow\", PIL.__version__)'", "Pillow");
    return real;
}

} // namespace nimbrook_test
