// Outside programs some tests drive. A test checks that the real program is
// there (a stand-in of the same name, or a half-installed package, does not
// count) and otherwise skips, saying which Debian package brings it in.
#pragma once

#include <string>

namespace nimbrook_test
{

enum class tool {
    imagemagick, // convert and identify
    sox,         // sox and soxi
    strace,      // and allowed to trace here
    valgrind,
    runuser, // as root, able to run a command as nobody
};

// Empty when the tool works on this machine; otherwise the reason, naming the
// Debian package. Each tool is probed once per test process.
std::string missing_tool(tool t);

} // namespace nimbrook_test

// Skips the current test when t is missing, with the reason.
#define SKIP_WITHOUT(t)                                                                            \
    do {                                                                                           \
        const std::string why_missing = ::nimbrook_test::missing_tool(t);                          \
        if (!why_missing.empty()) GTEST_SKIP() << why_missing;                                     \
    } while (0)
