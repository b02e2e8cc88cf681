// The generator behind random_take. Owns random_pool and random_pool_count
// (state.h), the hooks random_test_seeded and random_test_seed (harness.h),
// and as statics random_state, the generator's words, and random_seeded.
#include "base/random.h"
#include "base/console.h"
#include "base/harness.h"

#include <cerrno>
#include <cstdio>
#include <sys/random.h>

namespace nimbrook
{

static uint64_t random_state[4]; // generator state, seeded at first use; next_word
static int32_t random_seeded;    // 1 once this run seeded random_state; next_word
uint64_t random_pool;
int32_t random_pool_count;
int32_t random_test_seeded;
uint64_t random_test_seed;

void random_reset()
{
    // Nothing drawn yet: the first draw seeds the generator.
    for (uint64_t &w : random_state)
        w = 0;
    random_seeded = 0;
    random_pool = 0;
    random_pool_count = 0;
}

static inline uint64_t rotate_left(uint64_t x, int32_t k)
{
    return (x << k) | (x >> (64 - k));
}

// Expands one 64-bit value into a generator state (splitmix64 steps), so that
// nearby seeds give unrelated streams.
static void seed_from(uint64_t seed)
{
    for (uint64_t &word : random_state) {
        seed += 0x9E3779B97F4A7C15u;
        uint64_t z = seed;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        word = z ^ (z >> 31);
    }
}

// 32 bytes from the kernel's generator; a system without getrandom falls back
// on /dev/urandom. Neither a constant nor the clock is ever used instead.
static void seed_from_system()
{
    uint8_t *p = reinterpret_cast<uint8_t *>(random_state);
    size_t got = 0;
    while (got < sizeof random_state) {
        const ssize_t n = getrandom(p + got, sizeof random_state - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    if (got < sizeof random_state) {
        FILE *f = std::fopen("/dev/urandom", "rb");
        const int32_t read = f != nullptr && std::fread(p, sizeof random_state, 1, f) == 1;
        if (f != nullptr) std::fclose(f);
        if (!read) fatal(exit_no_random, "Error: No random numbers from the system.\n");
    }
    // An all-zero state would stay zero for ever.
    if ((random_state[0] | random_state[1] | random_state[2] | random_state[3]) == 0)
        random_state[0] = 1;
}

static uint64_t next_word()
{
    if (!random_seeded) {
        if (random_test_seeded)
            seed_from(random_test_seed);
        else
            seed_from_system();
        random_seeded = 1;
    }
    uint64_t *s = random_state;
    const uint64_t result = rotate_left(s[1] * 5, 7) * 9;
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotate_left(s[3], 45);
    return result;
}

uint32_t random_refill(uint64_t &pool, int32_t &count, int32_t bits)
{
    const int32_t have = count;
    const int32_t need = bits - have;
    const uint64_t word = next_word();
    const uint64_t low = pool & ((uint64_t{1} << have) - 1u);
    const uint64_t r = low | (word & ((uint64_t{1} << need) - 1u)) << have;
    pool = word >> need;
    count = 64 - need;
    return static_cast<uint32_t>(r);
}

} // namespace nimbrook
