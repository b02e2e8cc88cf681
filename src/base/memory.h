// The program's one way to take memory: a NULL from the allocator ends the run
// with status 10, so callers never see a failed allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbrook
{

// n bytes, contents undefined.
void *take_memory(size_t n);
// count * size bytes, zero-filled.
void *take_zeroed(size_t count, size_t size);
// Releases what take_memory or take_zeroed gave; nullptr is allowed.
void give_memory(void *p);

} // namespace nimbrook
