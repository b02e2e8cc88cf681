// Shared pieces of the command-line tests.
#include "support/cli_fixture.h"

#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>

namespace nimbrook_test
{

// Supplies the texts the command-line tests expect, small file and shell helpers, and a separate
// calculation of how much a carrier holds. largest_payload ties the calculation together: for each
// candidate length it asks prefix_bits_for_test what must be set aside and capacity_for_test what
// is then left.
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
    "  -u  use more UnUsed pal. entries  -nu  do Not use any UnUsed pal. entries\n";

std::string put_file(const std::string &dir, const std::string &name, const bytes &data)
{
    const std::string path = dir + "/" + name;
    write_file(path, data);
    return path;
}

int run_shell(const std::string &command)
{
    // std::system hands the line to sh, so command is quoted to reach bash as one argument. The
    // result is a wait status and has to be decoded below.
    const std::string line = "bash -c " + shell_quote(command);
    const int w = std::system(line.c_str());
    if (w == -1) return -1;
    if (WIFEXITED(w)) return WEXITSTATUS(w);
    if (WIFSIGNALED(w)) return 128 + WTERMSIG(w);
    return -1;
}

std::string shell_quote(const std::string &s)
{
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

// With 1000 samples, density 4 and 16 reserved, 984 * 4 / 8 gives 492 bytes. If reserved exceeds
// samples the result is zero or negative, so no payload fits.
int64_t capacity_for_test(int64_t samples, int32_t density, int64_t reserved)
{
    return (samples - reserved) * density / 8; // C++ division truncates toward zero
}

// The limits are exclusive: length 63 takes 8 bits, 64 already takes 16.
int32_t prefix_bits_for_test(int64_t length)
{
    if (length < 64) return 8;
    if (length < 41024) return 16;
    if (length < 1089600) return 24;
    return 32;
}

int64_t largest_payload(int64_t samples, int32_t density)
{
    // The prefix depends on the length being sought, so the search starts at the bound with
    // nothing reserved and steps down to the first length that fits. With 520 samples at density 1
    // it starts at 65; 65 and 64 need 16 bits, leaving 63 bytes, so both fail. 63 needs only 8
    // bits, leaving 64, and is returned.
    for (int64_t l = samples * density / 8; l > 0; --l)
        if (l <= capacity_for_test(samples, density, prefix_bits_for_test(l))) return l;
    // Reached when not even one byte fits: 15 samples at density 1 leave 7 after the prefix, which
    // is 0 bytes.
    return 0;
}

bool has_sanitizer_report(const std::string &err)
{
    return err.find("runtime error") != std::string::npos ||
           err.find("AddressSanitizer") != std::string::npos ||
           err.find("Assertion") != std::string::npos;
}

int64_t file_size(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

} // namespace nimbrook_test
