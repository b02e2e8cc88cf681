// A tree that breaks each rule of scripts/check_state.py once.
#pragma once
#include <cstdint>
namespace nimbrook
{
extern int32_t shared_value; // used by two files: fine
extern int32_t lonely_value; // used by engine/one.cpp alone
} // namespace nimbrook
