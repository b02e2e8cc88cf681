// Death-test children end through _exit from fatal's hook: the exit handlers
// they inherit from the test process (which remove its temporary directories)
// must run only in that process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <unistd.h>

namespace nimbrook_test
{

[[noreturn]] inline void exit_directly(int32_t status)
{
    std::fflush(nullptr);
    _exit(status);
}

} // namespace nimbrook_test
