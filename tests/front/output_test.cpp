// The output's own calls, as a caller that must leave nothing behind on a
// failure uses them (output_keep_partial 0): a new name never appears, a file
// written in place is emptied, an existing file keeps its bytes.
#include "base/state.h"
#include "front/output.h"
#include "support/cli.h"

#include <gtest/gtest.h>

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

// Opens name, writes text after the prefix would have been accepted, then
// discards with nothing to be kept.
void write_then_discard(const std::string &name, const std::string &text)
{
    nimbrook::reset_state();
    nimbrook::output_keep_partial = 0;
    nimbrook::payload_file = nimbrook::output_open(name.c_str());
    ASSERT_NE(nimbrook::payload_file, nullptr);
    nimbrook::output_begin();
    std::fputs(text.c_str(), nimbrook::payload_file);
    nimbrook::output_discard();
    std::fclose(nimbrook::payload_file);
    nimbrook::payload_file = nullptr;
}

TEST(Output, DiscardWithNothingKeptLeavesNothingNew)
{
    const std::string dir = temp_dir();
    write_then_discard(dir + "/new", "plain text");
    EXPECT_EQ(entries(dir), 0) << "neither the name nor a temporary file";

    const std::string old = dir + "/old";
    write_file(old, {'o', 'l', 'd'});
    write_then_discard(old, "plain text");
    EXPECT_EQ(read_file(old), (bytes{'o', 'l', 'd'}));
    EXPECT_EQ(entries(dir), 1);

    // Two links: written in place, so emptied.
    const std::string other = dir + "/other";
    ASSERT_EQ(link(old.c_str(), other.c_str()), 0);
    write_then_discard(old, "plain text");
    EXPECT_EQ(file_size(old), 0);
    EXPECT_EQ(file_size(other), 0);
    EXPECT_EQ(entries(dir), 2);
}

TEST(Output, CommitPutsTheTextInPlace)
{
    const std::string dir = temp_dir();
    const std::string name = dir + "/out";
    write_file(name, {'o', 'l', 'd'});
    nimbrook::reset_state();
    nimbrook::payload_file = nimbrook::output_open(name.c_str());
    ASSERT_NE(nimbrook::payload_file, nullptr);
    nimbrook::output_begin();
    std::fputs("new", nimbrook::payload_file);
    EXPECT_EQ(read_file(name), (bytes{'o', 'l', 'd'})) << "unchanged until the commit";
    nimbrook::output_commit();
    EXPECT_EQ(nimbrook::payload_file, nullptr);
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
    nimbrook::payload_file = nimbrook::output_open(name.c_str());
    ASSERT_NE(nimbrook::payload_file, nullptr);
    nimbrook::output_begin();
    std::fputs("new", nimbrook::payload_file);
    nimbrook::output_commit();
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

} // namespace
