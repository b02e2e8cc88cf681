// The README's Quick start: every convert and sox command in it, run on
// pictures and sounds of each kind a user has, writes a file that the program
// hides in and extracts from.
#include "support/cli.h"

#include "formats/png.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace nimbrook_test;

namespace
{

// The commands of the Quick start's code block that begin with program,
// without their trailing comments.
std::vector<std::string> quick_start(const std::string &program)
{
    const bytes readme = read_file(std::string(NIMBROOK_SOURCE_DIR) + "/README.md");
    const std::string text(readme.begin(), readme.end());
    const size_t section = text.find("## Quick start");
    const size_t from = text.find("```sh\n", section);
    const size_t to = text.find("```\n", from + 6);
    std::vector<std::string> commands;
    if (section == std::string::npos || from == std::string::npos || to == std::string::npos)
        return commands;
    std::istringstream lines(text.substr(from + 6, to - from - 6));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(program + " ", 0) != 0) continue;
        const size_t comment = line.find(" #");
        if (comment != std::string::npos) line.erase(comment);
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        commands.push_back(line);
    }
    return commands;
}

// command with its input (the second word) replaced by in, and its output
// (the last word, after any FORMAT: prefix) by out; returns out's path in *path.
std::string with_files(const std::string &command, const std::string &in, const std::string &dir,
                       std::string *path)
{
    std::istringstream words(command);
    std::vector<std::string> w;
    for (std::string word; words >> word;)
        w.push_back(word);
    w[1] = shell_quote(in);
    std::string &last = w.back();
    const size_t colon = last.find(':');
    const std::string prefix = colon == std::string::npos ? "" : last.substr(0, colon + 1);
    const std::string name = last.substr(colon == std::string::npos ? 0 : colon + 1);
    *path = dir + "/" + name;
    last = shell_quote(prefix + *path);
    std::string line;
    for (const std::string &word : w)
        line += (line.empty() ? "" : " ") + word;
    return line;
}

// Hides a payload in path and extracts it again.
void round_trip(const std::string &path)
{
    const std::string dir = temp_dir();
    const bytes payload = random_payload(50, 7);
    const run_result h = run_nimbrook({"-q", path, put_file(dir, "notes.txt", payload)});
    ASSERT_EQ(h.status, exit_ok) << h.err;
    const run_result x = run_nimbrook({"-qx", path});
    ASSERT_EQ(x.status, exit_ok) << x.err;
    EXPECT_TRUE(bytes(x.out.begin(), x.out.end()) == payload);
}

// Every command on the source file, and a round trip through what it wrote.
void run_commands(const std::vector<std::string> &commands, const std::string &source,
                  const std::string &name)
{
    for (const std::string &command : commands) {
        SCOPED_TRACE(name + ": " + command);
        std::string out;
        const std::string line = with_files(command, source, temp_dir(), &out);
        ASSERT_EQ(run_shell(line + " 2>/dev/null"), 0) << line;
        // a build without PNG support refuses the PNG the line writes
        if (!nimbrook::png_available() && out.size() > 4 &&
            out.compare(out.size() - 4, 4, ".png") == 0)
            continue;
        round_trip(out);
    }
}

} // namespace

TEST(Readme, QuickStartPicturesOfEveryKind)
{
    if (!have_imagemagick()) GTEST_SKIP() << "needs ImageMagick (Debian package imagemagick)";
    const std::vector<std::string> commands = quick_start("convert");
    ASSERT_FALSE(commands.empty()) << "no convert command in the README's Quick start";
    const std::string dir = temp_dir();
    const struct {
        const char *name;
        const char *make;   // convert's arguments for the source picture
        const char *format; // and the prefix of its name
    } sources[] = {
        {"grey.jpg", "-size 64x48 gradient:black-white -colorspace Gray", ""},
        {"grey.png", "-size 64x48 gradient:black-white -colorspace Gray -depth 16", ""},
        {"colour.jpg", "-size 64x48 -seed 3 plasma:fractal", ""},
        {"colour.png", "-size 64x48 -seed 3 plasma:fractal", ""},
        {"mapped.gif", "-size 64x48 -seed 3 plasma:fractal -colors 256", ""},
        {"mapped.png", "-size 64x48 -seed 3 plasma:fractal -colors 256", "PNG8:"},
    };
    for (const auto &s : sources) {
        const std::string source = dir + "/" + s.name;
        ASSERT_EQ(
            run_shell(std::string("convert ") + s.make + " " + shell_quote(s.format + source)), 0);
        run_commands(commands, source, s.name);
    }
}

TEST(Readme, QuickStartSoundsOfEveryKind)
{
    if (!have_sox()) GTEST_SKIP() << "needs sox (Debian package sox)";
    const std::vector<std::string> commands = quick_start("sox");
    ASSERT_FALSE(commands.empty()) << "no sox command in the README's Quick start";
    const std::string dir = temp_dir();
    const struct {
        const char *name;
        const char *make; // sox's arguments for the source sound
    } sources[] = {
        {"stereo.flac", "-r 44100 -c 2 -b 24"},
        {"six.flac", "-r 44100 -c 6 -b 24"},
        {"float.wav", "-r 8000 -c 1 -e floating-point -b 32"},
        {"mono.au", "-r 8000 -c 1 -e u-law"},
    };
    for (const auto &s : sources) {
        const std::string source = dir + "/" + s.name;
        ASSERT_EQ(run_shell(std::string("sox -n ") + s.make + " " + shell_quote(source) +
                            " synth 0.2 sine 440"),
                  0);
        run_commands(commands, source, s.name);
    }
}
