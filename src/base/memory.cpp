// Allocation with the fatal exit on failure, and the test hook that makes the
// k-th allocation fail. Owns the hook alloc_fail_countdown (harness.h).
#include "base/memory.h"
#include "base/console.h"
#include "base/harness.h"

#include <cstdlib>

namespace nimbrook
{

int64_t alloc_fail_countdown;

// Counts the allocation down; the one that reaches 0 fails as if memory ran out.
static void *checked(void *p)
{
    if (alloc_fail_countdown > 0 && --alloc_fail_countdown == 0) {
        std::free(p);
        p = nullptr;
    }
    if (p == nullptr) fail_memory();
    return p;
}

void *take_memory(size_t n)
{
    return checked(std::malloc(n == 0 ? 1 : n));
}

void *take_zeroed(size_t count, size_t size)
{
    return checked(std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size));
}

void give_memory(void *p)
{
    std::free(p);
}

} // namespace nimbrook
