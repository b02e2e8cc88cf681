// Allocation with the fatal exit on failure, the test hook that makes the k-th
// allocation fail, and the count of the bytes held that tests read. Owns the
// hooks alloc_fail_countdown, memory_held and memory_peak (harness.h).
#include "base/memory.h"
#include "base/console.h"
#include "base/harness.h"

#include <cstdlib>
#include <malloc.h>

namespace nimbrook
{

int64_t alloc_fail_countdown;
int64_t memory_held;
int64_t memory_peak;

// Counts the allocation down; the one that reaches 0 fails as if memory ran out.
// Worker threads take memory too: the counts move atomically.
static void *checked(void *p)
{
    if (alloc_fail_countdown > 0 && --alloc_fail_countdown == 0) {
        std::free(p);
        p = nullptr;
    }
    if (p == nullptr) fail_memory();
    const int64_t n = static_cast<int64_t>(malloc_usable_size(p));
    const int64_t now = __atomic_add_fetch(&memory_held, n, __ATOMIC_RELAXED);
    int64_t peak = __atomic_load_n(&memory_peak, __ATOMIC_RELAXED);
    while (now > peak && !__atomic_compare_exchange_n(&memory_peak, &peak, now, true,
                                                      __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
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
    if (p == nullptr) return;
    __atomic_sub_fetch(&memory_held, static_cast<int64_t>(malloc_usable_size(p)), __ATOMIC_RELAXED);
    std::free(p);
}

} // namespace nimbrook
