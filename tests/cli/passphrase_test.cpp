// -p: round trips in every carrier kind, the passphrase from the variable and
// from a terminal, every kind of damage to the stored bytes ending as a file
// without hidden data, and stored bytes that carry no structure.
#include "base/console.h"
#include "front/seal.h"
#include "support/bmp_builder.h"
#include "support/capacity.h"
#include "support/cli.h"
#include "support/voc_builder.h"
#include "support/wav_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using nimbrook::exit_bad_switch;
using nimbrook::exit_capacity;
using nimbrook::exit_no_hidden_data;
using nimbrook::exit_ok;
using nimbrook::exit_usage;

namespace
{

using namespace nimbrook_test;

const std::string pass_env = "NIMBROOK_PASSPHRASE=correct horse";
const std::string wrong_env = "NIMBROOK_PASSPHRASE=correct hors";

// Stored bytes for a payload of n bytes, worked out apart from the program:
// 16 salt, 24 header, n / 65536 + 1 chunks of 17 bytes more than they carry.
int64_t stored_length(int64_t n)
{
    return n + 40 + 17 * (n / 65536 + 1);
}

// The largest payload whose stored form fits a carrier taking `exact` bytes.
int64_t largest_sealed(int64_t exact)
{
    int64_t n = exact - 57;
    while (n >= 0 && stored_length(n) > exact)
        --n;
    return n;
}

// Every test of -p needs a build with libsodium; without it, the one below.
class Passphrase : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (!nimbrook::seal_available())
            GTEST_SKIP() << "built without libsodium (Debian package libsodium-dev)";
    }
};

run_options with_env(const std::string &env)
{
    run_options o;
    o.env = {env};
    return o;
}

bytes slice(const bytes &b, size_t from, size_t to)
{
    return bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

struct carrier_case {
    const char *name;
    media_case media;
    std::vector<int64_t> lengths; // payloads to round-trip; -1 stands for the largest
};

std::vector<carrier_case> carriers()
{
    bmp_layout plain;
    plain.width = 24;
    plain.height = 20;
    bmp_layout grey = plain;
    grey.bits = 8;
    bmp_layout mapped = grey;
    mapped.width = 48;
    mapped.height = 40;
    mapped.colours = 40;
    return {
        {"16-bit stereo WAV",
         make_wav(16, 2, {180000, 120001}, 31),
         {0, 1, 65535, 65536, 65537, -1}},
        {"24-bit bitmap", make_bmp(plain, 32), {0, 1, -1}},
        {"grey bitmap", make_bmp(grey, 33), {1, -1}},
        {"colour-mapped bitmap", make_bmp(mapped, 34), {0, 1, -1}},
        {"VOC sound", make_voc({{1, 3000}}, 35), {1, -1}},
    };
}

// Payloads come back byte for byte, from files and through pipes; their stored
// form has the length of the layout; the largest payload that the overhead
// leaves fits and one byte more is refused with the media untouched.
TEST_F(Passphrase, RoundTripsInEveryCarrier)
{
    const run_options env = with_env(pass_env);
    int round = 0;
    for (const carrier_case &c : carriers()) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.media.only_entry_0);
        const int64_t largest = largest_sealed(exact_capacity(c.media.samples, c.media.density));
        ASSERT_GT(largest, 0);
        const std::string dir = temp_dir();
        for (int64_t asked : c.lengths) {
            const int64_t n = asked < 0 ? largest : asked;
            SCOPED_TRACE("payload of " + std::to_string(n));
            const bytes payload = random_payload(static_cast<size_t>(n), 40 + round);
            const std::string media = put_file(dir, "m", c.media.file);
            const bool pipes = ++round % 2 == 0;
            run_result h;
            if (pipes) {
                run_options o = env;
                o.stdin_data = &payload;
                h = run_nimbrook({"-p", "-q", media}, o);
            } else {
                h = run_nimbrook({"-q", "/p", media, put_file(dir, "in", payload)}, env);
            }
            ASSERT_EQ(h.status, exit_ok) << h.err;
            EXPECT_EQ(file_size(media), static_cast<int64_t>(c.media.file.size()));
            const run_result x = pipes ? run_nimbrook({"-Xpq", media}, env)
                                       : run_nimbrook({"-xP", "-q", media, dir + "/out"}, env);
            ASSERT_EQ(x.status, exit_ok) << x.err;
            const bytes got = pipes ? bytes(x.out.begin(), x.out.end()) : read_file(dir + "/out");
            EXPECT_TRUE(got == payload);
            const run_result raw = run_nimbrook({"-x", "-q", media});
            ASSERT_EQ(raw.status, exit_ok);
            EXPECT_EQ(static_cast<int64_t>(raw.out.size()), stored_length(n));
        }
        const std::string media = put_file(dir, "m", c.media.file);
        const bytes over = random_payload(static_cast<size_t>(largest + 1), 9);
        const run_result r = run_nimbrook({"-p", media, put_file(dir, "in", over)}, env);
        EXPECT_EQ(r.status, exit_capacity);
        EXPECT_TRUE(read_file(media) == c.media.file);
        // without -p the same payload fits: the capacity report stays the plain one
        const run_result info = run_nimbrook({"-i", media});
        const run_result info_p = run_nimbrook({"-ip", media}, env);
        EXPECT_EQ(info_p.status, exit_ok);
        EXPECT_EQ(info_p.err, info.err);
    }
}

// A run on a pseudo-terminal: the child's standard output goes to out_path,
// each answer is typed once the prompts seen so far number one more than the
// answers given. Returns the exit status; screen gets what the terminal showed,
// echo_after (when given) whether the terminal echoes again once the run ended.
int run_on_terminal(const std::vector<std::string> &args, const std::vector<std::string> &answers,
                    const std::string &out_path, std::string *screen, bool *echo_after = nullptr)
{
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return -1;
    if (pid == 0) {
        unsetenv("NIMBROOK_PASSPHRASE");
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (out < 0) _exit(126);
        dup2(out, 1);
        close(out);
        std::vector<std::string> argv_s = {binary()};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &s : argv_s)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        alarm(60);
        execv(argv[0], argv.data());
        _exit(127);
    }
    size_t given = 0;
    for (;;) {
        size_t prompts = 0;
        for (size_t at = screen->find("Passphrase"); at != std::string::npos;
             at = screen->find("Passphrase", at + 1))
            ++prompts;
        if (given < answers.size() && prompts > given) {
            // Ctrl-Z ends what was typed: no newline follows it
            const std::string &answer = answers[given++];
            const std::string line =
                answer + (!answer.empty() && answer.back() == '\x1a' ? "" : "\n");
            if (write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
        }
        pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) break;
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break; // EIO once the child has gone
        screen->append(buf, static_cast<size_t>(n));
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    struct termios modes;
    if (echo_after != nullptr)
        *echo_after = tcgetattr(master, &modes) == 0 && (modes.c_lflag & ECHO);
    close(master);
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// Asked twice when hiding and once when extracting, without echo, on the
// terminal and not on standard output; answers that differ or are empty
// leave the media as it was.
TEST_F(Passphrase, AskedOnTheTerminal)
{
    const media_case m = make_wav(16, 1, {4000}, 51);
    const std::string dir = temp_dir();
    const bytes payload = random_payload(300, 52);
    const std::string in = put_file(dir, "in", payload);

    struct refusal {
        const char *name;
        std::vector<std::string> answers;
        const char *message; // the terminal ends it with "\r\n"
    };
    const refusal refusals[] = {
        {"answers differ", {"sesame", "sesame!"}, "Error: The two passphrases differ.\r\n"},
        {"empty answer", {""}, "Error: Empty passphrase refused.\r\n"},
    };
    for (const refusal &c : refusals) {
        SCOPED_TRACE(c.name);
        const std::string media = put_file(dir, "m", m.file);
        std::string screen;
        bool echo = false;
        EXPECT_EQ(run_on_terminal({"-p", "-q", media, in}, c.answers, dir + "/o", &screen, &echo),
                  exit_usage);
        EXPECT_NE(screen.find(c.message), std::string::npos) << screen;
        EXPECT_TRUE(read_file(media) == m.file);
        EXPECT_TRUE(echo);
    }
    {
        // Ctrl-C at the prompt ends the run as the signal does, with echo back on
        SCOPED_TRACE("interrupted");
        const std::string media = put_file(dir, "m", m.file);
        std::string screen;
        bool echo = false;
        EXPECT_EQ(run_on_terminal({"-p", "-q", media, in}, {"ses\x03"}, dir + "/o", &screen, &echo),
                  128 + SIGINT);
        EXPECT_TRUE(echo);
        EXPECT_TRUE(read_file(media) == m.file);
    }
    {
        // Ctrl-Z at the prompt: on going on (here at once, as nothing waits for
        // the stopped job) the question comes again, and the answers are still
        // not echoed
        SCOPED_TRACE("stopped");
        const std::string media = put_file(dir, "m", m.file);
        std::string screen;
        EXPECT_EQ(run_on_terminal({"-p", "-q", media, in}, {"\x1a", "open sesame", "open sesame"},
                                  dir + "/o", &screen),
                  exit_ok)
            << screen;
        EXPECT_EQ(screen.find("sesame"), std::string::npos) << screen;
        EXPECT_TRUE(read_file(media) != m.file);
    }

    const std::string media = put_file(dir, "m", m.file);
    std::string hide_screen;
    ASSERT_EQ(run_on_terminal({"-p", "-q", media, in}, {"open sesame", "open sesame"}, dir + "/o",
                              &hide_screen),
              exit_ok)
        << hide_screen;
    EXPECT_NE(hide_screen.find("Passphrase again: "), std::string::npos);
    EXPECT_EQ(read_file(dir + "/o").size(), 0u); // no prompt on standard output

    std::string x_screen;
    ASSERT_EQ(run_on_terminal({"-xpq", media}, {"open sesame"}, dir + "/o", &x_screen), exit_ok)
        << x_screen;
    EXPECT_TRUE(read_file(dir + "/o") == payload);
    EXPECT_EQ(x_screen, "Passphrase: \r\n");
    EXPECT_EQ((hide_screen + x_screen).find("sesame"), std::string::npos); // nothing echoed

    // the variable takes the place of the terminal and must say the same
    const run_result v = run_nimbrook({"-xpq", media}, with_env("NIMBROOK_PASSPHRASE=open sesame"));
    EXPECT_EQ(v.status, exit_ok);
    EXPECT_TRUE(bytes(v.out.begin(), v.out.end()) == payload);
}

// No terminal and no variable, or an empty variable: a clear error before
// anything is touched, the output name included.
TEST_F(Passphrase, NoWayToAskTouchesNothing)
{
    const media_case m = make_wav(8, 1, {3000}, 61);
    const std::string dir = temp_dir();
    const std::string in = put_file(dir, "in", random_payload(20, 62));
    run_options no_tty;
    no_tty.no_terminal = true;
    run_options empty = with_env("NIMBROOK_PASSPHRASE=");
    empty.no_terminal = true;
    struct situation {
        const char *name;
        std::vector<std::string> args; // the media and output are appended
        run_options options;
        const char *message;
    };
    const situation cases[] = {
        {"hide, no terminal",
         {"-p", "-q"},
         no_tty,
         "Error: No terminal for the passphrase and no NIMBROOK_PASSPHRASE.\n"},
        {"extract, no terminal",
         {"-x", "-p", "-q"},
         no_tty,
         "Error: No terminal for the passphrase"},
        {"hide, empty variable", {"-pq"}, empty, "Error: Empty passphrase refused.\n"},
    };
    for (const situation &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string media = put_file(dir, "m", m.file);
        std::vector<std::string> args = c.args;
        const bool extract = args[0] == "-x";
        args.push_back(media);
        args.push_back(extract ? dir + "/new" : in);
        const run_result r = run_nimbrook(args, c.options);
        EXPECT_EQ(r.status, exit_usage);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(read_file(media) == m.file);
        EXPECT_EQ(file_size(dir + "/new"), -1);
    }
}

// Stored bytes of a payload of two whole chunks and a short last one, changed
// in one way each, then hidden again without -p: extraction with -p ends as
// from a file without hidden data, leaves nothing at a new output name and an
// existing output as it was, and writes to standard output (and to a file
// written in place) exactly the chunks that were authenticated before the damage.
TEST_F(Passphrase, DamagedStoredBytesAreNoHiddenData)
{
    const media_case cover = make_wav(16, 2, {560000}, 71);
    const std::string dir = temp_dir();
    const bytes payload = random_payload(2 * 65536 + 1000, 72);
    const std::string media = put_file(dir, "m", cover.file);
    ASSERT_EQ(run_nimbrook({"-pq", media, put_file(dir, "in", payload)}, with_env(pass_env)).status,
              exit_ok);
    const run_result raw = run_nimbrook({"-xq", media});
    ASSERT_EQ(raw.status, exit_ok);
    const bytes stored(raw.out.begin(), raw.out.end());
    ASSERT_EQ(static_cast<int64_t>(stored.size()), stored_length(payload.size()));

    const size_t chunk = 65536 + 17, second = 40 + chunk, last = 40 + 2 * chunk;
    struct damage {
        const char *name;
        long flip;        // byte whose lowest bit is flipped, or -1
        long keep;        // stored bytes kept, or -1 for all
        size_t append;    // bytes added after the end
        bool wrong;       // extracted with another passphrase
        size_t chunks_ok; // whole chunks written to standard output before the failure
    };
    const damage cases[] = {
        {"wrong passphrase", -1, -1, 0, true, 0},
        {"salt", 3, -1, 0, false, 0},
        {"stream header", 30, -1, 0, false, 0},
        {"first chunk's tag", 40, -1, 0, false, 0},
        {"middle chunk", static_cast<long>(second + 30000), -1, 0, false, 1},
        {"final chunk's tag", static_cast<long>(last), -1, 0, false, 2},
        {"final chunk's last byte", static_cast<long>(stored.size() - 1), -1, 0, false, 2},
        {"cut by one byte", -1, static_cast<long>(stored.size() - 1), 0, false, 2},
        {"final chunk missing", -1, static_cast<long>(last), 0, false, 2},
        {"only salt and header", -1, 40, 0, false, 0},
        {"bytes after the final chunk", -1, -1, 3, false, 2},
    };
    for (const damage &c : cases) {
        SCOPED_TRACE(c.name);
        bytes s = stored;
        if (c.flip >= 0) s[static_cast<size_t>(c.flip)] ^= 1;
        if (c.keep >= 0) s.resize(static_cast<size_t>(c.keep));
        s.insert(s.end(), c.append, 0x5A);
        const std::string m = put_file(dir, "d", cover.file);
        ASSERT_EQ(run_nimbrook({"-q", m, put_file(dir, "s", s)}).status, exit_ok);
        const run_options env = with_env(c.wrong ? wrong_env : pass_env);

        std::remove((dir + "/new").c_str());
        const run_result fresh = run_nimbrook({"-xp", "-q", m, dir + "/new"}, env);
        EXPECT_EQ(fresh.status, exit_no_hidden_data);
        EXPECT_EQ(fresh.err, no_data_message);
        EXPECT_EQ(file_size(dir + "/new"), -1);

        const bytes before = {'k', 'e', 'e', 'p'};
        const std::string existing = put_file(dir, "old", before);
        EXPECT_EQ(run_nimbrook({"-xpq", m, existing}, env).status, exit_no_hidden_data);
        EXPECT_TRUE(read_file(existing) == before);

        // A file of two links is written in place, and only once the whole
        // stream has authenticated: chunks that opened before the damage
        // reach it no more than the rest.
        const std::string linked = put_file(dir, "linked", before);
        std::remove((dir + "/second").c_str());
        ASSERT_EQ(link(linked.c_str(), (dir + "/second").c_str()), 0);
        EXPECT_EQ(run_nimbrook({"-xpq", m, linked}, env).status, exit_no_hidden_data);
        EXPECT_TRUE(read_file(linked) == before);

        const run_result out = run_nimbrook({"-xpq", m}, env);
        EXPECT_EQ(out.status, exit_no_hidden_data);
        EXPECT_TRUE(bytes(out.out.begin(), out.out.end()) ==
                    slice(payload, 0, 65536 * c.chunks_ok));
    }
}

// Chi-square of the byte histogram against a uniform one, 255 degrees of freedom.
double chi_square(const bytes &b)
{
    double count[256] = {};
    for (uint8_t x : b)
        count[x] += 1;
    const double expected = static_cast<double>(b.size()) / 256;
    double sum = 0;
    for (double c : count)
        sum += (c - expected) * (c - expected) / expected;
    return sum;
}

// A payload of zeros, as structured as a payload can be: its stored bytes have
// the histogram of random bytes, and a second hide stores other bytes.
TEST_F(Passphrase, StoredBytesLookRandomAndDifferEachTime)
{
    const media_case cover = make_wav(16, 2, {500000}, 81);
    const std::string dir = temp_dir();
    const std::string in = put_file(dir, "in", bytes(100000, 0));
    bytes stored[2];
    for (bytes &s : stored) {
        const std::string media = put_file(dir, "m", cover.file);
        ASSERT_EQ(run_nimbrook({"-pq", media, in}, with_env(pass_env)).status, exit_ok);
        const run_result raw = run_nimbrook({"-xq", media});
        ASSERT_EQ(raw.status, exit_ok);
        s.assign(raw.out.begin(), raw.out.end());
        // mean 255, standard deviation about 22.6: 5 deviations either way
        const double chi = chi_square(s);
        EXPECT_GT(chi, 255 - 5 * 22.6);
        EXPECT_LT(chi, 255 + 5 * 22.6);
    }
    ASSERT_EQ(stored[0].size(), stored[1].size());
    size_t same = 0;
    for (size_t i = 0; i < stored[0].size(); ++i)
        same += stored[0][i] == stored[1][i];
    EXPECT_LT(same, stored[0].size() / 128);                          // about 1 in 256 by chance
    EXPECT_FALSE(slice(stored[0], 0, 16) == slice(stored[1], 0, 16)); // fresh salt
}

// A build without libsodium refuses -p before it touches anything, and still
// reports the capacity when -p is given to the info mode.
TEST(PassphraseSupport, RefusedInABuildWithoutLibsodium)
{
    if (nimbrook::seal_available()) GTEST_SKIP() << "this build has libsodium";
    const media_case m = make_wav(8, 1, {3000}, 91);
    const std::string dir = temp_dir();
    const std::string media = put_file(dir, "m", m.file);
    const run_result r =
        run_nimbrook({"-p", media, put_file(dir, "in", {1, 2, 3})}, with_env(pass_env));
    EXPECT_EQ(r.status, exit_bad_switch);
    EXPECT_NE(r.err.find("Error: No passphrase support (-p): built without libsodium.\n"),
              std::string::npos);
    EXPECT_TRUE(read_file(media) == m.file);
    EXPECT_EQ(run_nimbrook({"-ip", media}).status, exit_ok);
}

} // namespace
