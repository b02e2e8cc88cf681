// Declares a hook that two files use.
#pragma once
#include <cstdint>
namespace nimbrook
{
extern int32_t test_hook;
} // namespace nimbrook
