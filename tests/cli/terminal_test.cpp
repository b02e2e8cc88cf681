// A person at a terminal: a forgotten -x (hiding from the terminal with
// nothing typed) changes nothing, and an extraction asks before it replaces a
// non-empty file; where standard input or error is no terminal, as in
// scripts, both behave as they always did. --help and --version on the screen.
#include "base/console.h"
#include "support/cli.h"
#include "support/terminal.h"
#include "support/wav_builder.h"

#include <gtest/gtest.h>

using namespace nimbrook_test;
using nimbrook::exit_nothing_done;

namespace
{

const std::string nothing_typed = "Error: Nothing typed to hide - the media file is unchanged.\n";
const std::string kept = "Error: Output file kept - nothing extracted.\n";

} // namespace

TEST(Terminal, NothingTypedLeavesTheHiddenDataAlone)
{
    const std::string dir = temp_dir();
    const bytes payload = random_payload(200, 2);
    const std::string media = put_file(dir, "m.wav", make_wav(16, 1, {6000}, 1, false).file);
    ASSERT_EQ(run_nimbrook({"-q", media, put_file(dir, "in", payload)}).status, exit_ok);
    const bytes before = read_file(media);

    for (const std::vector<std::string> &args :
         {std::vector<std::string>{media}, {"-q", media}, {"-m", media}, {"-v", media}}) {
        SCOPED_TRACE(args[0]);
        const terminal_result t = run_on_pty(args, {{"", "\x04"}});
        EXPECT_EQ(t.status, exit_nothing_done) << t.screen;
        EXPECT_NE(t.screen.find(as_on_screen(nothing_typed)), std::string::npos) << t.screen;
        EXPECT_TRUE(read_file(media) == before);
    }
    // the hint names -x
    const terminal_result t = run_on_pty({media}, {{"", "\x04"}});
    EXPECT_NE(t.screen.find("Hint: To extract what is hidden, add -x"), std::string::npos)
        << t.screen;
    // Standard error to a file: the same status and message, the hint only at -v.
    const std::string err = dir + "/err";
    terminal_options to_file;
    to_file.stderr_path = err;
    EXPECT_EQ(run_on_pty({media}, {{"", "\x04"}}, to_file).status, exit_nothing_done);
    const bytes written = read_file(err);
    EXPECT_EQ(std::string(written.begin(), written.end()),
              banner +
                  "Microsoft RIFF / subtype WAVE format detected.\nSample resolution: 16 bit.\n"
                  "Type the data to hide; they are read from the terminal until end of file "
                  "(Ctrl-D on a line of its own).\n" +
                  nothing_typed);
    EXPECT_TRUE(read_file(media) == before);

    // Empty standard input that is no terminal hides an empty payload, as ever.
    const bytes none;
    run_options empty_in;
    empty_in.stdin_data = &none;
    ASSERT_EQ(run_nimbrook({"-q", media}, empty_in).status, exit_ok);
    const run_result x = run_nimbrook({"-xq", media});
    EXPECT_EQ(x.status, exit_ok);
    EXPECT_EQ(x.out, "");
}

// The question before a non-empty file is replaced, and what each answer does.
TEST(Terminal, AsksBeforeReplacingANonEmptyFile)
{
    const std::string dir = temp_dir();
    const bytes payload = random_payload(300, 4);
    const std::string media = put_file(dir, "m.wav", make_wav(16, 1, {6000}, 3, false).file);
    ASSERT_EQ(run_nimbrook({"-q", media, put_file(dir, "in", payload)}).status, exit_ok);
    const bytes old = {'o', 'l', 'd', '\n'};
    const std::string question_end = ", which holds 4 bytes? [y/N] ";

    struct answer_case {
        const char *name;
        std::string keys;
        bool replaced;
    };
    const answer_case cases[] = {
        {"y", "y\n", true},        {"Y", "Y\n", true},        {"yes", "yes\n", true},
        {"YES", "YES\n", true},    {"n", "n\n", false},       {"Enter alone", "\n", false},
        {"yeah", "yeah\n", false}, {"Ctrl-D", "\x04", false},
    };
    for (const answer_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = put_file(dir, "out", old);
        const terminal_result t = run_on_pty({"-x", media, out}, {{question_end, c.keys}});
        const std::string question = "Replace <" + out + ">" + question_end;
        EXPECT_NE(t.screen.find(question), std::string::npos) << t.screen;
        EXPECT_EQ(t.status, c.replaced ? exit_ok : exit_nothing_done) << t.screen;
        EXPECT_TRUE(read_file(out) == (c.replaced ? payload : old));
        if (!c.replaced) {
            EXPECT_NE(t.screen.find(as_on_screen(kept)), std::string::npos) << t.screen;
            EXPECT_EQ(t.screen.find("Unveiling"), std::string::npos);
        }
    }

    // No question: an empty file, a new name, standard output, and whenever
    // standard input or standard error is no terminal.
    const std::string err = dir + "/err";
    terminal_options no_tty_in;
    no_tty_in.stdin_path = "/dev/null";
    terminal_options no_tty_err;
    no_tty_err.stderr_path = err;
    struct quiet_case {
        const char *name;
        bytes before; // none: a new name
        bool exists;
        terminal_options options;
    };
    const quiet_case quiet[] = {
        {"empty file", {}, true, {}},
        {"new name", {}, false, {}},
        {"standard input no terminal", old, true, no_tty_in},
        {"standard error no terminal", old, true, no_tty_err},
    };
    for (const quiet_case &c : quiet) {
        SCOPED_TRACE(c.name);
        const std::string out = dir + "/q";
        std::remove(out.c_str());
        if (c.exists) write_file(out, c.before);
        const terminal_result t = run_on_pty({"-x", media, out}, {}, c.options);
        EXPECT_EQ(t.status, exit_ok) << t.screen;
        EXPECT_TRUE(read_file(out) == payload);
        const bytes e = c.options.stderr_path.empty() ? bytes{} : read_file(err);
        EXPECT_EQ((t.screen + std::string(e.begin(), e.end())).find("Replace <"),
                  std::string::npos);
    }
    const std::string shown = dir + "/shown";
    terminal_options to_stdout_file;
    to_stdout_file.stdout_path = shown;
    EXPECT_EQ(run_on_pty({"-x", media}, {}, to_stdout_file).status, exit_ok);
    EXPECT_TRUE(read_file(shown) == payload);
}

// Under -p the question comes first: a no asks for no passphrase.
TEST(Terminal, QuestionBeforeThePassphrase)
{
    const std::string dir = temp_dir();
    const std::string media = put_file(dir, "m.wav", make_wav(16, 1, {6000}, 5, false).file);
    const std::string out = put_file(dir, "out", {'o', 'l', 'd'});
    const terminal_result t = run_on_pty({"-xp", media, out}, {{"[y/N] ", "n\n"}});
    EXPECT_EQ(t.status, exit_nothing_done) << t.screen;
    EXPECT_EQ(t.screen.find("Passphrase"), std::string::npos) << t.screen;
    EXPECT_TRUE(read_file(out) == (bytes{'o', 'l', 'd'}));
}

// On a terminal, --help and --version show on the screen and end with 0.
TEST(Terminal, LongOptionsOnTheScreen)
{
    terminal_result t = run_on_pty({"--help"}, {});
    EXPECT_EQ(t.status, exit_ok);
    EXPECT_EQ(t.screen, as_on_screen(banner + help_text));
    t = run_on_pty({"--version"}, {});
    EXPECT_EQ(t.status, exit_ok);
    EXPECT_EQ(t.screen.substr(0, as_on_screen(banner).size() + 12),
              as_on_screen(banner) + "nimbrook 2.0");
}
