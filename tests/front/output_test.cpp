// The output's own calls: a run discarded before the hidden data are found
// leaves nothing new (neither the name nor a temporary file), an existing file
// keeps its bytes, a file written in place too; a commit puts the bytes in place.
#include "base/console.h"
#include "base/harness.h"
#include "base/scratch.h"
#include "base/state.h"
#include "front/output.h"
#include "support/cli.h"
#include "support/exit_directly.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace nimbrook_test;

namespace
{

int entries(const std::string &dir)
{
    int n = 0;
    DIR *d = opendir(dir.c_str());
    while (const dirent *e = readdir(d))
        n += e->d_name[0] != '.' || (e->d_name[1] != '\0' && e->d_name[1] != '.');
    closedir(d);
    return n;
}

// Opens name and discards it before the prefix is accepted.
void open_then_discard(const std::string &name)
{
    nimbrook::reset_state();
    nimbrook::payload_file = nimbrook::output_open(name.c_str(), 0);
    ASSERT_NE(nimbrook::payload_file, nullptr);
    nimbrook::output_discard();
    std::fclose(nimbrook::payload_file);
    nimbrook::payload_file = nullptr;
}

TEST(Output, DiscardBeforeTheDataAreFoundLeavesNothingNew)
{
    const std::string dir = temp_dir();
    open_then_discard(dir + "/new");
    EXPECT_EQ(entries(dir), 0) << "neither the name nor a temporary file";

    const std::string old = dir + "/old";
    write_file(old, {'o', 'l', 'd'});
    open_then_discard(old);
    EXPECT_EQ(read_file(old), (bytes{'o', 'l', 'd'}));
    EXPECT_EQ(entries(dir), 1);

    // Two links: written in place, not yet emptied.
    const std::string other = dir + "/other";
    ASSERT_EQ(link(old.c_str(), other.c_str()), 0);
    open_then_discard(old);
    EXPECT_EQ(read_file(old), (bytes{'o', 'l', 'd'}));
    EXPECT_EQ(read_file(other), (bytes{'o', 'l', 'd'}));
    EXPECT_EQ(entries(dir), 2);
}

TEST(Output, CommitPutsTheTextInPlace)
{
    const std::string dir = temp_dir();
    const std::string name = dir + "/out";
    write_file(name, {'o', 'l', 'd'});
    nimbrook::reset_state();
    nimbrook::payload_file = nimbrook::output_open(name.c_str(), 0);
    ASSERT_NE(nimbrook::payload_file, nullptr);
    std::fputs("new", nimbrook::payload_file);
    EXPECT_EQ(read_file(name), (bytes{'o', 'l', 'd'})) << "unchanged until the commit";
    nimbrook::output_finish(1);
    nimbrook::reset_state(); // the signals the commit held are the process's again
    EXPECT_EQ(read_file(name), (bytes{'n', 'e', 'w'}));
    EXPECT_EQ(entries(dir), 1);
}

// A descriptor's entry under /proc whose file has no path (an in-memory file)
// is a link the system resolves to a name that does not exist: the output must
// go through the entry itself, not to a new file named after the link's text.
TEST(Output, DescriptorWithoutAPathIsWrittenThroughItsEntry)
{
    const int fd = memfd_create("output", 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "old text", 8, 0), 8);
    const std::string name = "/proc/self/fd/" + std::to_string(fd);
    nimbrook::reset_state();
    nimbrook::payload_file = nimbrook::output_open(name.c_str(), 0);
    ASSERT_NE(nimbrook::payload_file, nullptr);
    std::fputs("new", nimbrook::payload_file);
    nimbrook::output_finish(1);
    nimbrook::reset_state();
    const char *stray = "/memfd:output (deleted)";
    EXPECT_NE(access(stray, F_OK), 0) << "written to a new file named after the link's text";
    unlink(stray);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    char got[8] = {};
    ASSERT_EQ(st.st_size, 3);
    ASSERT_EQ(pread(fd, got, 3, 0), 3);
    EXPECT_EQ(std::string(got, 3), "new");
    close(fd);
}

// The one name in dir, "" when there is none or more than one.
std::string only_name(const std::string &dir)
{
    std::string found;
    int n = 0;
    DIR *d = opendir(dir.c_str());
    while (const dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            found = e->d_name;
            ++n;
        }
    closedir(d);
    return n == 1 ? found : "";
}

mode_t mode_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Where the file system makes no file without a name, the temporary file is
// named: mode 0600 while it is written, gone when the run fails, the output's
// name with its final mode when it succeeds. The scratch file's name goes at once.
TEST(Output, NamedTemporaryFileWhereNoNamelessOneCanBeMade)
{
    nimbrook::nameless_refused = 1;
    const std::string dir = temp_dir();
    const std::string name = dir + "/out";
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "commit" : "discard");
        nimbrook::reset_state();
        nimbrook::payload_file = nimbrook::output_open(name.c_str(), 0);
        ASSERT_NE(nimbrook::payload_file, nullptr);
        std::fputs("new", nimbrook::payload_file);
        std::fflush(nimbrook::payload_file);
        const std::string temp = only_name(dir);
        EXPECT_EQ(temp.rfind(".nimbrook-", 0), 0u) << temp;
        EXPECT_EQ(mode_of(dir + "/" + temp), 0600u);
        if (commit) {
            nimbrook::output_finish(1);
            nimbrook::reset_state();
            EXPECT_EQ(only_name(dir), "out");
            EXPECT_EQ(read_file(name), (bytes{'n', 'e', 'w'}));
            const mode_t mask = umask(0);
            umask(mask);
            EXPECT_EQ(mode_of(name), 0666 & ~mask);
        } else {
            nimbrook::output_discard();
            std::fclose(nimbrook::payload_file);
            nimbrook::payload_file = nullptr;
            EXPECT_EQ(entries(dir), 0);
        }
    }
    const std::string scratch = temp_dir();
    setenv("TMPDIR", scratch.c_str(), 1);
    FILE *f = nimbrook::open_scratch();
    unsetenv("TMPDIR");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(entries(scratch), 0);
    std::fclose(f);
    nimbrook::nameless_refused = 0;
    nimbrook::reset_state();
}

// The name became a directory while the output was written: the commit's
// rename fails (status 13), and no temporary file stays beside it, named or
// not.
TEST(Output, FailedRenameLeavesNoTemporaryFile)
{
    for (const int refused : {0, 1}) {
        for (const bool existed : {true, false}) {
            SCOPED_TRACE(std::string(refused ? "named" : "nameless") + " temporary file, " +
                         (existed ? "existing file" : "new name"));
            const std::string dir = temp_dir();
            const std::string name = dir + "/out";
            if (existed) write_file(name, {'o', 'l', 'd'});
            EXPECT_EXIT(
                {
                    nimbrook::fatal_hook = exit_directly;
                    nimbrook::nameless_refused = refused;
                    nimbrook::reset_state();
                    nimbrook::payload_file = nimbrook::output_open(name.c_str(), 0);
                    if (nimbrook::payload_file == nullptr) _exit(99);
                    std::fputs("new", nimbrook::payload_file);
                    unlink(name.c_str());
                    mkdir(name.c_str(), 0755);
                    mkdir((name + "/inside").c_str(), 0755);
                    nimbrook::output_finish(1);
                    _exit(0);
                },
                testing::ExitedWithCode(nimbrook::exit_write_failed), "Write failed");
            EXPECT_EQ(only_name(dir), "out") << "a temporary file stayed";
        }
    }
}

} // namespace
