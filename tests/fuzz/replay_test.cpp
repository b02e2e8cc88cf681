// Replays the seed corpora of the fuzz targets and every regression file of
// tests/crashers/ through the checks of their target, each input in a child
// process so that a crash fails that input only. A regression file is held to
// the status recorded in tests/crashers/expected.txt; one marked xfail is a
// fault still open in code owned elsewhere: it must still break, and the case
// tells when it no longer does.
#include "support/cli.h"
#include "support/fuzz_cases.h"

#include "formats/png.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace nimbrook_test;

namespace
{

struct crasher {
    std::string file, target, note;
    int status = -1;
};

std::vector<crasher> crashers()
{
    std::vector<crasher> list;
    std::ifstream in(NIMBROOK_SOURCE_DIR "/tests/crashers/expected.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        crasher c;
        fields >> c.file >> c.target >> c.status >> c.note;
        list.push_back(c);
    }
    return list;
}

// Runs the input in a child: "<status> <what broke>", or the signal that killed it.
std::string replay(fuzz_target target, const bytes &input)
{
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const fuzz_outcome o = run_fuzz_input(target, input.data(), input.size());
        const std::string text = std::to_string(o.status) + " " + o.broken;
        if (write(fds[1], text.data(), text.size()) < 0) _exit(3);
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int w = 0;
    waitpid(pid, &w, 0);
    if (WIFSIGNALED(w)) return "killed by signal " + std::to_string(WTERMSIG(w));
    return text;
}

} // namespace

TEST(FuzzReplay, CrasherFiles)
{
    for (const crasher &c : crashers()) {
        SCOPED_TRACE(c.file);
        fuzz_target target;
        ASSERT_TRUE(fuzz_target_named(c.target, &target)) << c.target;
        if (c.target == "png" && !nimbrook::png_available()) continue; // refused in this build
        const bytes input = read_file(NIMBROOK_SOURCE_DIR "/tests/crashers/" + c.file);
        ASSERT_FALSE(input.empty() && c.file.find("empty") == std::string::npos) << "missing file";
        const std::string got = replay(target, input);
        const std::string want = std::to_string(c.status) + " ";
        if (c.note == "xfail") {
            EXPECT_NE(got, want) << "fixed now: drop the xfail mark in expected.txt";
            continue;
        }
        EXPECT_EQ(got, want);
    }
}

TEST(FuzzReplay, SeedCorpora)
{
    for (const char *name : {"wav", "voc", "bmp", "palette", "roundtrip", "png"}) {
        if (std::string(name) == "png" && !nimbrook::png_available()) continue;
        fuzz_target target;
        ASSERT_TRUE(fuzz_target_named(name, &target));
        const std::string dir = std::string(NIMBROOK_SOURCE_DIR "/fuzz/corpus/") + name;
        DIR *d = opendir(dir.c_str());
        ASSERT_NE(d, nullptr) << dir;
        std::vector<std::string> files;
        for (dirent *e; (e = readdir(d)) != nullptr;)
            if (e->d_name[0] != '.') files.push_back(e->d_name);
        closedir(d);
        EXPECT_FALSE(files.empty()) << dir;
        for (const std::string &f : files) {
            SCOPED_TRACE(std::string(name) + "/" + f);
            const std::string got = replay(target, read_file(dir + "/" + f));
            // a status, a blank and nothing after it: every check held
            EXPECT_EQ(got.find(' '), got.size() - 1) << got;
        }
    }
}
