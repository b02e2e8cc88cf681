// Allocation with the fatal exit on failure, the test hook that makes the k-th
// allocation fail, and the count of the bytes held that tests read. Owns the
// hooks alloc_fail_countdown, memory_held and memory_peak (harness.h).
#include "base/memory.h"
#include "base/console.h"
#include "base/harness.h"

#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <sys/mman.h>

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

// Large blocks are read at scattered places (the keyed path's costs, changes
// and slots): backed by 2 MiB pages where the system offers them, such reads
// miss the address translation caches far less often. Only the whole huge
// pages inside the block are asked for; a refusal changes nothing.
constexpr size_t huge_page = size_t{2} << 20;

static void *advise_huge(void *p, size_t n)
{
    if (p == nullptr || n < 2 * huge_page) return p;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + huge_page - 1) & ~(huge_page - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~(huge_page - 1);
    if (to > from) (void)madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
    return p;
}

void *take_memory(size_t n)
{
    return checked(advise_huge(std::malloc(n == 0 ? 1 : n), n));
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
