// What test, fuzz and benchmark harnesses set or read that the run itself does
// not share: the hooks that change how a run ends or what it draws, and the
// few pieces of a module's own state that tests check. Besides the harnesses,
// only the file that defines a variable includes this header
// (scripts/check_state.py checks that). reset_state leaves the hooks alone;
// the module state is put back by its module's reset like any other.
#pragma once

#include "base/state.h"

#include <cstdint>

namespace nimbrook
{

// ---- Hooks ---------------------------------------------------------------------
extern fatal_hook_fn fatal_hook;     // called by fatal instead of exit when set (base/console.cpp)
extern int64_t alloc_fail_countdown; // 0 off; k > 0: the k-th allocation from now fails
                                     // (base/memory.cpp)
extern int64_t memory_held;          // bytes taken through take_memory and not given back
extern int64_t memory_peak;          // the most of them at once; tests may set it (base/memory.cpp)
extern int32_t random_test_seeded;   // 1: random bits from random_test_seed, not the system
extern uint64_t random_test_seed;    // seed of a reproducible run (base/random.cpp)
extern int32_t pwhash_cheap;         // 1: least key-derivation cost of -p (front/seal.cpp)
extern const uint8_t *seal_test_salt;   // 16 bytes: the salt of every -p hide, or nullptr
                                        // for a fresh one (front/seal.cpp)
extern int32_t keyed_threads;           // threads of the -p coder; 0: one per processor, up
                                        // to 8 (front/keyed.cpp)
extern int64_t keyed_stripe_most;       // samples across a picture's cost tile of -p at most;
                                        // 0: the program's own (front/keyed.cpp)
extern int32_t png_fail_before_replace; // 1: a new picture, written whole, fails before it
                                        // replaces the old one (formats/png.cpp)
extern int32_t cost_portable_only;      // 1: the cost functions take their portable path, not
                                        // the 256-bit one (engine/cost.cpp)
extern int32_t nameless_refused;        // 1: open_nameless fails as on a file system without
                                        // O_TMPFILE (base/scratch.cpp)

// ---- Module state that tests read ------------------------------------------------
extern int32_t prefix_count;               // prefix bytes received so far (engine/spread.cpp)
extern int64_t voc_block_pos;              // offset of the next block header (formats/voc.cpp)
extern block_processor_fn block_processor; // embed_block or extract_block once the run
                                           // reaches its main loop (front/driver.cpp)
extern int32_t chains_open;  // 1 while the -p workers may be handed tasks (front/keyed.cpp)
extern int32_t pool_running; // tasks of the -p workers being run (front/keyed.cpp)

} // namespace nimbrook
