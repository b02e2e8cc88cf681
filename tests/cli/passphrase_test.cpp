// -p: round trips in every carrier kind with few changes of one step each, the
// room, the passphrase from the variable and from a terminal, and the probes
// without the passphrase, which answer alike on clean and hidden files.
#include "base/console.h"
#include "front/seal.h"
#include "support/bmp_builder.h"
#include "support/capacity.h"
#include "support/cli.h"
#include "support/voc_builder.h"
#include "support/wav_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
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

struct carrier_case {
    const char *name;
    media_case media;
    int width;                    // bytes per sample
    std::vector<int64_t> lengths; // payloads to round-trip; -1 stands for the room
};

std::vector<carrier_case> carriers()
{
    bmp_layout plain;
    plain.width = 120;
    plain.height = 90;
    bmp_layout grey = plain;
    grey.bits = 8;
    bmp_layout mapped = grey;
    mapped.colours = 40;
    return {
        // two segments of the keyed order, and chunks of 65536 bytes either side
        {"16-bit stereo WAV", make_wav(16, 2, {1500000, 900001}, 31), 2, {0, 65536, 65537, -1}},
        {"8-bit WAV", make_wav(8, 1, {30000}, 36), 1, {1, -1}},
        {"24-bit bitmap", make_bmp(plain, 32), 1, {0, 1, 1000, -1}},
        {"grey bitmap", make_bmp(grey, 33), 1, {1, -1}},
        // a pixel switches to its entry's partner: no step to bound (width 0)
        {"colour-mapped bitmap", make_bmp(mapped, 34), 0, {0, 1, -1}},
        {"VOC sound", make_voc({{1, 30000}}, 35), 1, {1, -1}},
    };
}

// Largest change of a sample between two files of width-byte samples (16-bit
// ones little-endian, signed), and the number of bytes that differ.
int max_step(const bytes &a, const bytes &b, int width, int64_t *differ)
{
    int most = 0;
    *differ = 0;
    for (size_t i = 0; i + static_cast<size_t>(width) <= a.size();
         i += static_cast<size_t>(width)) {
        int x = a[i], y = b[i];
        if (width == 2) {
            x = static_cast<int16_t>(a[i] | a[i + 1] << 8);
            y = static_cast<int16_t>(b[i] | b[i + 1] << 8);
        }
        if (x != y) ++*differ;
        most = std::max(most, std::abs(x - y));
    }
    return most;
}

// Payloads come back byte for byte, from files and through pipes; no sample
// moves by more than one step; the info run with -p names the room, which
// fits, and one byte more is refused with the media untouched.
TEST_F(Passphrase, RoundTripsInEveryCarrier)
{
    const run_options env = with_env(pass_env);
    int round = 0;
    for (const carrier_case &c : carriers()) {
        SCOPED_TRACE(c.name);
        const int64_t room = keyed_capacity(c.media.samples);
        ASSERT_GT(room, 0);
        const std::string dir = temp_dir();
        const std::string cover = put_file(dir, "cover", c.media.file);
        const run_result info = run_nimbrook({"-ip", cover});
        EXPECT_EQ(info.status, exit_ok);
        EXPECT_NE(info.err.find(capacity_line(room, cover)), std::string::npos) << info.err;
        for (int64_t asked : c.lengths) {
            const int64_t n = asked < 0 ? room : asked;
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
            const bytes after = read_file(media);
            ASSERT_EQ(after.size(), c.media.file.size());
            int64_t differ = 0;
            if (c.width > 0) {
                EXPECT_LE(max_step(c.media.file, after, c.width, &differ), 1);
            }
            const run_result x = pipes ? run_nimbrook({"-Xpq", media}, env)
                                       : run_nimbrook({"-xP", "-q", media, dir + "/out"}, env);
            ASSERT_EQ(x.status, exit_ok) << x.err;
            const bytes got = pipes ? bytes(x.out.begin(), x.out.end()) : read_file(dir + "/out");
            EXPECT_TRUE(got == payload);
        }
        const std::string media = put_file(dir, "m", c.media.file);
        const bytes over = random_payload(static_cast<size_t>(room + 1), 9);
        const run_result r = run_nimbrook({"-p", media, put_file(dir, "in", over)}, env);
        EXPECT_EQ(r.status, exit_capacity);
        EXPECT_TRUE(read_file(media) == c.media.file);
    }
}

// The coder changes far fewer samples than it hides bits: at a tenth of a bit
// per sample, a changed sample carries several bits (plain embedding: 2).
TEST_F(Passphrase, FewChangesAtSmallPayloads)
{
    bmp_layout l;
    l.width = 200;
    l.height = 150;
    const media_case m = make_bmp(l, 44);
    const std::string dir = temp_dir();
    const std::string media = put_file(dir, "m", m.file);
    const int64_t n = m.samples / 80; // a tenth of a bit per sample
    ASSERT_EQ(
        run_nimbrook({"-pq", media, put_file(dir, "in", random_payload(n, 45))}, with_env(pass_env))
            .status,
        exit_ok);
    int64_t changed = 0;
    max_step(m.file, read_file(media), 1, &changed);
    EXPECT_GT(changed, 0);
    EXPECT_LT(changed * 4, 8 * (n + 16)) << changed << " samples changed for " << n << " bytes";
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
        std::vector<char *> argv = argv_of(argv_s);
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
    const media_case m = make_wav(16, 1, {40000}, 51);
    const std::string dir = temp_dir();
    const bytes payload = random_payload(300, 52);
    const std::string in = put_file(dir, "in", payload);

    struct refusal {
        const char *name;
        std::vector<std::string> answers;
        const char *message; // the terminal ends it with "\r\n"
    };
    const refusal refusals[] = {
        {"three pairs differ",
         {"sesame", "sesame!", "sesame", "Sesame", "open", "opened"},
         "Error: The two passphrases differ.\r\n"},
        {"empty answer", {""}, "Error: Empty passphrase refused.\r\n"},
        {"empty answer in the second pair",
         {"sesame", "sesame!", ""},
         "Error: Empty passphrase refused.\r\n"},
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
        // A mistyped confirmation asks for the pair again; the pair that
        // matches is the passphrase
        SCOPED_TRACE("second pair matches");
        const std::string media = put_file(dir, "m", m.file);
        std::string screen;
        EXPECT_EQ(run_on_terminal({"-p", "-q", media, in},
                                  {"open sesame", "open sesame!", "open simsim", "open simsim"},
                                  dir + "/o", &screen),
                  exit_ok)
            << screen;
        const std::string again = "The two passphrases differ; type them again.\r\n";
        const size_t at = screen.find(again);
        ASSERT_NE(at, std::string::npos) << screen;
        EXPECT_EQ(screen.find(again, at + 1), std::string::npos) << screen;
        EXPECT_EQ(screen.substr(at + again.size()), "Passphrase: \r\nPassphrase again: \r\n");
        const run_result x =
            run_nimbrook({"-xpq", media}, with_env("NIMBROOK_PASSPHRASE=open simsim"));
        EXPECT_EQ(x.status, exit_ok);
        EXPECT_TRUE(bytes(x.out.begin(), x.out.end()) == payload);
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

// The message of a wrong passphrase is that of a file without hidden data;
// under -p a hint says that the passphrase may be wrong, where hints show (at
// -v, and on a terminal), and standard error to a file reads as before.
TEST_F(Passphrase, WrongPassphraseHintWhereHintsShow)
{
    const media_case cover = make_wav(16, 1, {60000}, 55);
    const std::string dir = temp_dir();
    const std::string hidden = put_file(dir, "hidden", cover.file);
    ASSERT_EQ(run_nimbrook({"-pq", hidden, put_file(dir, "in", random_payload(500, 56))},
                           with_env(pass_env))
                  .status,
              exit_ok);
    const std::string empty = put_file(dir, "empty", cover.file);
    // 40 samples: the length that its low bits give is more than it holds
    const std::string tiny = put_file(dir, "tiny", make_wav(16, 1, {40}, 57).file);
    const std::string report =
        "Microsoft RIFF / subtype WAVE format detected.\nSample resolution: 16 bit.\n";
    const std::string hint = "Hint: With -p this message also stands for a wrong passphrase: the "
                             "file may hold no hidden data, or the passphrase is not the one it "
                             "was hidden with.\n";
    struct hint_case {
        const char *name;
        std::vector<std::string> args; // the output name is appended
        std::string env;
        bool hinted;
        std::string err_end; // what standard error ends with
    };
    const hint_case cases[] = {
        {"wrong, default", {"-xp", hidden}, wrong_env, false, banner + report + no_data_message},
        {"wrong, quiet", {"-xpq", hidden}, wrong_env, false, no_data_message},
        {"wrong, verbose", {"-xpv", hidden}, wrong_env, true, hint + "\n" + no_data_message},
        {"nothing hidden, verbose", {"-xpv", empty}, pass_env, true, hint + "\n" + no_data_message},
        {"nothing hidden without -p", {"-xv", tiny}, "", false, "\n" + no_data_message},
    };
    for (const hint_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.push_back(dir + "/out");
        run_options o;
        if (!c.env.empty()) o.env = {c.env};
        const run_result r = run_nimbrook(args, o);
        EXPECT_EQ(r.status, exit_no_hidden_data);
        ASSERT_GE(r.err.size(), c.err_end.size()) << r.err;
        EXPECT_EQ(r.err.substr(r.err.size() - c.err_end.size()), c.err_end) << r.err;
        EXPECT_EQ(r.err.find("Hint: ") != std::string::npos, c.hinted) << r.err;
        EXPECT_EQ(file_size(dir + "/out"), -1);
    }
    // at the default verbosity on a terminal
    std::string screen;
    EXPECT_EQ(run_on_terminal({"-xp", hidden, dir + "/out"}, {"correct hors"}, dir + "/o", &screen),
              exit_no_hidden_data);
    std::string on_screen = hint;
    on_screen.insert(on_screen.size() - 1, "\r");
    const size_t at = screen.find(on_screen);
    ASSERT_NE(at, std::string::npos) << screen;
    EXPECT_EQ(screen.substr(at + on_screen.size()),
              "Error: File seems not to contain hidden data.\r\n");
    screen.clear();
    EXPECT_EQ(
        run_on_terminal({"-xpq", hidden, dir + "/out"}, {"correct hors"}, dir + "/o", &screen),
        exit_no_hidden_data);
    EXPECT_EQ(screen.find("Hint: "), std::string::npos) << "never under -q";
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

// Perfectly flat areas and digital silence stay as they are: a bitmap whose
// first rows are one colour and a sound that starts with silence keep those
// bytes, while the payload comes back.
TEST_F(Passphrase, FlatAreasAndSilenceStayAsTheyAre)
{
    bmp_layout l;
    l.width = 200;
    l.height = 120;
    media_case picture = make_bmp(l, 46);
    const size_t pixels = get_u32(picture.file, 10);
    const size_t row = 600; // 200 pixels of 3 bytes, no padding
    const size_t flat = 40 * row;
    std::fill(picture.file.begin() + static_cast<long>(pixels),
              picture.file.begin() + static_cast<long>(pixels + flat), uint8_t{200});
    media_case sound = make_wav(16, 1, {160000}, 47);
    size_t data = 0;
    for (size_t i = 12; i + 4 <= sound.file.size(); ++i)
        if (std::memcmp(&sound.file[i], "data", 4) == 0) {
            data = i + 8;
            break;
        }
    ASSERT_GT(data, 0u);
    const size_t silent = 2 * 30000;
    std::fill(sound.file.begin() + static_cast<long>(data),
              sound.file.begin() + static_cast<long>(data + silent), uint8_t{0});
    const struct {
        const char *name;
        const media_case &media;
        size_t from, to; // the bytes that must stay, the edge of the area left out
    } cases[] = {
        {"flat rows", picture, pixels, pixels + flat - 2 * row},
        {"silence", sound, data, data + silent - 64},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = temp_dir();
        const std::string media = put_file(dir, "m", c.media.file);
        const bytes payload =
            random_payload(static_cast<size_t>(keyed_capacity(c.media.samples) / 10), 48);
        ASSERT_EQ(
            run_nimbrook({"-pq", media, put_file(dir, "in", payload)}, with_env(pass_env)).status,
            exit_ok);
        const bytes after = read_file(media);
        EXPECT_TRUE(std::equal(after.begin() + static_cast<long>(c.from),
                               after.begin() + static_cast<long>(c.to),
                               c.media.file.begin() + static_cast<long>(c.from)));
        EXPECT_FALSE(after == c.media.file);
        const run_result x = run_nimbrook({"-xpq", media}, with_env(pass_env));
        EXPECT_EQ(x.status, exit_ok);
        EXPECT_TRUE(bytes(x.out.begin(), x.out.end()) == payload);
    }
}

// Without the passphrase a hidden file answers as a clean one: the same
// status and message to -xp with a wrong passphrase, after the same key
// derivation, with nothing written; the same report to -i and -i -p; and a
// carrier too small for anything answers -xp the same way.
TEST_F(Passphrase, ProbesWithoutThePassphraseAnswerAlike)
{
    const media_case cover = make_wav(16, 1, {60000}, 71);
    const std::string dir = temp_dir();
    const std::string hidden = put_file(dir, "hidden", cover.file);
    ASSERT_EQ(run_nimbrook({"-pq", hidden, put_file(dir, "in", random_payload(2000, 72))},
                           with_env(pass_env))
                  .status,
              exit_ok);
    const std::string clean = put_file(dir, "clean", cover.file);
    const std::string tiny = put_file(dir, "tiny", make_wav(16, 1, {400}, 73).file);
    const run_options wrong = with_env(wrong_env);
    for (const std::string &path : {hidden, clean, tiny}) {
        SCOPED_TRACE(path);
        std::remove((dir + "/new").c_str());
        const run_result r = run_nimbrook({"-xpq", path, dir + "/new"}, wrong);
        EXPECT_EQ(r.status, exit_no_hidden_data);
        EXPECT_EQ(r.err, no_data_message);
        EXPECT_EQ(file_size(dir + "/new"), -1);
        const bytes before = {'k', 'e', 'e', 'p'};
        const std::string existing = put_file(dir, "old", before);
        EXPECT_EQ(run_nimbrook({"-xpq", path, existing}, wrong).status, exit_no_hidden_data);
        EXPECT_TRUE(read_file(existing) == before);
        const run_result out = run_nimbrook({"-xpq", path}, wrong);
        EXPECT_EQ(out.status, exit_no_hidden_data);
        EXPECT_TRUE(out.out.empty());
    }
    for (const char *mode : {"-i", "-ip"}) {
        SCOPED_TRACE(mode);
        const run_result a = run_nimbrook({mode, hidden});
        const run_result b = run_nimbrook({mode, put_file(dir, "hidden", read_file(clean))});
        EXPECT_EQ(a.status, exit_ok);
        EXPECT_EQ(a.err, b.err);
        put_file(dir, "hidden", read_file(hidden));
    }
}

// A hidden file overwritten by a plain hide, and one whose samples were all
// changed in their lowest bit, hold nothing under the passphrase any more.
TEST_F(Passphrase, DamagedFilesAreNoHiddenData)
{
    bmp_layout l;
    l.width = 100;
    l.height = 80;
    const media_case cover = make_bmp(l, 74);
    const std::string dir = temp_dir();
    const std::string media = put_file(dir, "m", cover.file);
    const run_options env = with_env(pass_env);
    ASSERT_EQ(
        run_nimbrook({"-pq", media, put_file(dir, "in", random_payload(300, 75))}, env).status,
        exit_ok);
    const bytes hidden = read_file(media);
    ASSERT_EQ(run_nimbrook({"-q", media, put_file(dir, "plain", random_payload(2000, 76))}).status,
              exit_ok);
    bytes flipped = hidden;
    for (size_t i = 54; i < flipped.size(); ++i)
        flipped[i] ^= 1;
    for (const bytes &damaged : {read_file(media), flipped}) {
        const std::string d = put_file(dir, "d", damaged);
        const run_result r = run_nimbrook({"-xpq", d, dir + "/new"}, env);
        EXPECT_EQ(r.status, exit_no_hidden_data);
        EXPECT_EQ(file_size(dir + "/new"), -1);
    }
    EXPECT_EQ(run_nimbrook({"-xpq", put_file(dir, "h", hidden)}, env).status, exit_ok);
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
