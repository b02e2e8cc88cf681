// Random bits for the choices the embedders leave to chance: a xoshiro256**
// generator seeded from the operating system at its first use, handed out
// from a pool of 64 bits so that a sample costs a shift, not a call.
#pragma once

#include "base/state.h"

#include <cstdint>

namespace nimbrook
{

// The pool (pool, holding count bits) ran short: returns the bits it still
// held followed by the first bits of the next 64 generated ones (bits in all),
// and keeps the rest of them in the pool. Seeds the generator first when this
// run has not done so yet.
uint32_t random_refill(uint64_t &pool, int32_t &count, int32_t bits);

// The next bits random bits (0 to 32), the first in bit 0, from a pool held in
// pool and count: random_pool and random_pool_count, or a copy of them that a
// loop keeps in registers and stores back when it is done.
inline uint32_t random_draw(uint64_t &pool, int32_t &count, int32_t bits)
{
    if (count >= bits) {
        const uint32_t r = static_cast<uint32_t>(pool & ((uint64_t{1} << bits) - 1u));
        pool >>= bits;
        count -= bits;
        return r;
    }
    return random_refill(pool, count, bits);
}

// The generator unseeded and the pool empty, as at the start of a run.
void random_reset();

inline uint32_t random_take(int32_t bits)
{
    return random_draw(random_pool, random_pool_count, bits);
}

} // namespace nimbrook
