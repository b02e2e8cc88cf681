// The keyed path of -p. A hide: fresh salt, key, then the segments in the
// key's order, each read whole (with the rows or frames its costs look at),
// costed, coded block by block on the worker threads (8-bit pictures in
// passes, each steered by the changes of the ones before) and written back; last
// the salt, coded into its public samples. An extraction reads the salt, derives
// the key, opens the header in the first segment and then decodes the segments
// on the threads, unsealing the chunks in order.
//
// Owns keyed_threads and keyed_stripe_most (harness hooks), chains_open and pool_running
// (harness state) and, in file statics put back by
// keyed_reset: the worker threads (pool_thread, pool_size, pool_lock,
// pool_wake, chain, pool_quit, scratch, scratch_most, touch_room, touch_bytes;
// each thread's task context cw, pw, embed_from, steer_pass); the carrier's run list (runs, runs_held,
// media_fd, io_failed, write_failed); a colour-mapped picture's entries (entry_parity,
// entry_partner, entry_cost); the shape and the salt region's tables (shape,
// salt_pos, salt_parity, salt_cost, salt_dir, salt_value, salt_order); the segment being
// coded and costed and the segments' order (slot, message_bits, rank_of,
// segment_at); the waves
// of extraction (wave, wave_count, reading, reading_count, reading_first, decoding,
// decoding_count, decoding_first);
// and the sealed payload's stream (chunk_plain, chunk_sealed, chunk_index,
// chunk_bytes_held, sealed_pos, plain_left, message_byte, message_bit,
// unseal_got, unseal_left).
// Workers never end the run: they compute, and the main thread reports.
#include "front/keyed.h"
#include "base/console.h"
#include "base/harness.h"
#include "base/limits.h"
#include "base/media_io.h"
#include "base/memory.h"
#include "base/state.h"
#include "engine/cost.h"
#include "engine/keyed_layout.h"
#include "engine/stc.h"
#include "formats/palette/prepare.h"
#include "front/output.h"
#include "front/seal.h"

#include <bit>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define NIMBROOK_KEYED_SSE2 1
#endif

namespace nimbrook
{

int32_t keyed_threads;
int64_t keyed_stripe_most;

// ---- Worker threads ---------------------------------------------------------------

constexpr int32_t threads_most = 8;
using task_fn = void (*)(int64_t task, int32_t worker);

struct segment_work;

// What a task works on besides its number: the segment being coded, the one
// being costed, the first block task and the pass of the tasks' stage. Each
// thread holds its own, set from the stage of every task it runs, so that
// stages of two segments run side by side; the main thread's stand between
// the runs.
static thread_local segment_work *cw;   // the segment being coded
static thread_local segment_work *pw;   // the segment being costed, or nullptr
static thread_local int64_t embed_from; // the first block task of the pass being coded
static thread_local int64_t steer_pass; // the pass steer_task costs

// A stage: tasks 0 .. tasks - 1, the first `split` of them fn(t), the rest
// then(t - split), with their context. It opens once chain after_chain has
// finished `after` of its stages. With spread s > 1 the tasks are handed out
// as 0, s, 2s, .. then 1, s + 1, .., so that tasks running at the same time
// lie s apart (neighbouring tasks that write into the same cache lines run
// at different times).
struct pool_stage {
    task_fn fn;
    int64_t split;
    task_fn then;
    int64_t tasks;
    segment_work *coding;
    segment_work *costing;
    int64_t from;
    int64_t pass;
    int64_t after;
    int32_t after_chain;
    int32_t spread;
    int64_t age; // of two stages that may hand out tasks, the lower age goes first
};

// A chain of stages, each opening when the one before it is done: the worker
// that finishes a stage's last task opens the next, so no thread waits for the
// main thread between them. Stages are numbered from the start of the run and
// may be added while it goes; stage i sits in entry i % stages_most.
constexpr int32_t stages_most = 24;
struct pool_chain {
    pool_stage stage[stages_most];
    int64_t stages; // stages added
    int64_t at;     // stages finished: the one whose tasks are handed out (stages: none)
    int64_t next;   // its next task to hand out
    int64_t done;   // its tasks finished
};

static pthread_t pool_thread[threads_most];
static int32_t pool_size; // workers, the main thread included (0: none started)
static pthread_mutex_t pool_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t pool_wake = PTHREAD_COND_INITIALIZER; // a stage opened, or the chains ended
// The chains: two main chains (a hide's segments take turns on them, so that
// one segment's passes run beside the next one's), the writing chain and the
// side chain. Of the stages that may hand out tasks the one of the lowest age
// goes first, of equal ages the one of the first chain.
constexpr int32_t chain_main = 0, chain_write = 2, chain_side = 3, chains = 4;
static pool_chain chain[chains];
int32_t chains_open;      // 1 while a run is open: only then do workers look at the chains
int32_t pool_running;     // tasks being run
static int32_t pool_quit; // 1: the workers end

// Under pool_lock: 1 when stage s may hand out tasks.
static int32_t stage_open(const pool_stage &s)
{
    return chain[s.after_chain].at >= s.after;
}

// Under pool_lock: passes the empty stages whose turn has come.
static void chains_settle()
{
    for (int32_t moved = 1; moved;) {
        moved = 0;
        for (pool_chain &k : chain) {
            while (k.at < k.stages && k.stage[k.at % stages_most].tasks <= 0 &&
                   stage_open(k.stage[k.at % stages_most])) {
                ++k.at;
                moved = 1;
            }
        }
    }
}

// Under pool_lock: the chain with a task to hand out, the oldest stage first; -1: none.
static int32_t chain_ready()
{
    if (!chains_open) return -1;
    int32_t ready = -1;
    int64_t age = 0;
    for (int32_t c = 0; c < chains; ++c) {
        const pool_chain &k = chain[c];
        if (k.at == k.stages) continue;
        const pool_stage &s = k.stage[k.at % stages_most];
        if (k.next < s.tasks && stage_open(s) && (ready < 0 || s.age < age)) {
            ready = c;
            age = s.age;
        }
    }
    return ready;
}

// The task handed out h-th of tasks spread s apart.
static int64_t spread_task(int64_t h, int64_t tasks, int64_t s)
{
    for (int64_t j = 0; j < s; ++j) {
        const int64_t n = (tasks - j + s - 1) / s; // tasks j, j + s, ..
        if (h < n) return j + h * s;
        h -= n;
    }
    return h; // not reached
}

// Runs the next task of chain c: pool_lock held on entry and on return.
static void run_task(int32_t c, int32_t worker)
{
    pool_chain &k = chain[c];
    const pool_stage s = k.stage[k.at % stages_most];
    const int64_t h = k.next++;
    ++pool_running;
    const int64_t t = s.spread > 1 ? spread_task(h, s.tasks, s.spread) : h;
    pthread_mutex_unlock(&pool_lock);
    cw = s.coding;
    pw = s.costing;
    embed_from = s.from;
    steer_pass = s.pass;
    if (t < s.split)
        s.fn(t, worker);
    else
        s.then(t - s.split, worker);
    pthread_mutex_lock(&pool_lock);
    --pool_running;
    if (!chains_open && pool_running == 0) pthread_cond_broadcast(&pool_wake); // pool_halt
    if (++k.done < s.tasks) return;
    ++k.at;
    k.next = k.done = 0;
    chains_settle();
    pthread_cond_broadcast(&pool_wake);
}

static void *pool_main(void *arg)
{
    const int32_t worker = static_cast<int32_t>(reinterpret_cast<intptr_t>(arg));
    pthread_mutex_lock(&pool_lock);
    while (!pool_quit) {
        const int32_t c = chain_ready();
        if (c >= 0)
            run_task(c, worker);
        else
            pthread_cond_wait(&pool_wake, &pool_lock);
    }
    pthread_mutex_unlock(&pool_lock);
    return nullptr;
}

// Processors this process may run on, at most threads_most (or the hook's count).
static int32_t threads_wanted()
{
    if (keyed_threads > 0) return keyed_threads < threads_most ? keyed_threads : threads_most;
    cpu_set_t set;
    int32_t n = 1;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
    if (n < 1) n = 1;
    return n < threads_most ? n : threads_most;
}

static void pool_halt();

static void pool_start()
{
    pool_size = threads_wanted();
    pool_quit = 0;
    chains_open = 0;
    pool_running = 0;
    for (pool_chain &k : chain)
        k = pool_chain{};
    for (int32_t w = 1; w < pool_size; ++w)
        if (pthread_create(&pool_thread[w], nullptr, pool_main,
                           reinterpret_cast<void *>(static_cast<intptr_t>(w))) != 0) {
            pool_size = w; // fewer threads, same results
            break;
        }
    fatal_halt = pool_halt;
}

static void pool_stop()
{
    if (pool_size == 0) return;
    fatal_halt = nullptr;
    pthread_mutex_lock(&pool_lock);
    pool_quit = 1;
    pthread_cond_broadcast(&pool_wake);
    pthread_mutex_unlock(&pool_lock);
    for (int32_t w = 1; w < pool_size; ++w)
        pthread_join(pool_thread[w], nullptr);
    pool_size = 0;
    chains_open = 0;
    pool_running = 0;
    for (pool_chain &k : chain)
        k = pool_chain{};
}

// A stage of tasks 0 .. tasks-1 of fn in the calling thread's context.
static pool_stage stage_of(task_fn fn, int64_t tasks)
{
    return pool_stage{fn, tasks, fn, tasks, cw, pw, embed_from, steer_pass, 0, 0, 1, 0};
}

// Opens a run: the chains start empty, and the workers take the tasks of
// every stage added from now on as its turn comes.
static void pool_open()
{
    pthread_mutex_lock(&pool_lock);
    for (pool_chain &k : chain)
        k = pool_chain{};
    chains_open = 1;
    pthread_mutex_unlock(&pool_lock);
}

// Appends s to chain c (0 the main chain, 1 the side chain), before the run
// is opened or while it goes; returns the stage's number in its chain.
static int64_t chain_add(int32_t c, const pool_stage &s)
{
    pthread_mutex_lock(&pool_lock);
    pool_chain &k = chain[c];
    assert(k.stages - k.at < stages_most);
    const int64_t number = k.stages;
    k.stage[k.stages++ % stages_most] = s;
    if (chains_open) {
        chains_settle();
        pthread_cond_broadcast(&pool_wake);
    }
    pthread_mutex_unlock(&pool_lock);
    return number;
}

// Returns once chain c has finished its first n stages (the other chain
// then as far as they needed), the calling thread taking tasks of either
// chain meanwhile; its context is lost.
static void pool_wait(int32_t c, int64_t n)
{
    pthread_mutex_lock(&pool_lock);
    for (;;) {
        if (chain[c].at >= n) break;
        const int32_t ready = chain_ready();
        if (ready >= 0)
            run_task(ready, 0);
        else
            pthread_cond_wait(&pool_wake, &pool_lock);
    }
    pthread_mutex_unlock(&pool_lock);
}

// Ends the run once every stage of both chains is done; the chains are left empty.
static void pool_close()
{
    for (int32_t c = 0; c < chains; ++c)
        pool_wait(c, chain[c].stages);
    pthread_mutex_lock(&pool_lock);
    chains_open = 0;
    for (pool_chain &k : chain)
        k = pool_chain{};
    pthread_mutex_unlock(&pool_lock);
}

// Stops a run short, before the main thread ends the run: no task is handed
// out any more, and the ones being run are waited for. fatal calls it first
// (fatal_halt) while the workers live, so that whatever fails on the main
// thread (a read, a write, memory, a payload that comes up short) leaves no
// worker running or starting a task, a write-back above all, as the run ends.
static void pool_halt()
{
    if (pool_size == 0) return;
    pthread_mutex_lock(&pool_lock);
    chains_open = 0;
    while (pool_running > 0)
        pthread_cond_wait(&pool_wake, &pool_lock);
    for (pool_chain &k : chain)
        k = pool_chain{};
    pthread_mutex_unlock(&pool_lock);
}

// Runs the chains as added on the workers and the calling thread, which takes
// tasks of either as they come; returns when every stage is done, with the
// calling thread's context as it was and the chains empty.
static void pool_go()
{
    segment_work *const coding = cw, *const costing = pw;
    const int64_t from = embed_from, pass = steer_pass;
    pthread_mutex_lock(&pool_lock);
    chains_open = 1;
    chains_settle();
    pthread_cond_broadcast(&pool_wake);
    pthread_mutex_unlock(&pool_lock);
    pool_close();
    cw = coding;
    pw = costing;
    embed_from = from;
    steer_pass = pass;
}

// Runs fn(0 .. tasks-1) on the workers and the calling thread; returns when all are done.
static void pool_run(task_fn fn, int64_t tasks)
{
    chain_add(chain_main, stage_of(fn, tasks));
    pool_go();
}

// As pool_run, tasks 0 .. na-1 of a and then 0 .. nb-1 of b as one job.
static void pool_run_both(task_fn a, int64_t na, task_fn b, int64_t nb)
{
    pool_stage s = stage_of(a, na + nb);
    s.split = na;
    s.then = b;
    chain_add(chain_main, s);
    pool_go();
}

// Colour-mapped pictures: a pixel's parity is its entry's, and a change moves
// it to the entry's partner at the entry's cost.
static uint8_t entry_parity[256];
static uint8_t entry_partner[256];
static float entry_cost[256];

// After the walker's first block (palette preparation has run): the entries' tables.
static void take_entries()
{
    if (!carrier_mapped) return;
    const float *cost = hide_mode ? palette_switch_costs() : nullptr;
    for (int32_t e = 0; e < 256; ++e) {
        entry_parity[e] = static_cast<uint8_t>(pair_table[e].parity & 1);
        entry_partner[e] = pair_table[e].partner;
        entry_cost[e] = cost != nullptr ? cost[e] : INFINITY;
    }
}

static uint8_t parity_of(int32_t v)
{
    return carrier_mapped ? entry_parity[v & 255] : static_cast<uint8_t>(v & 1);
}

// The value a changed sample takes.
static int32_t changed_value(int32_t v, int32_t dir)
{
    return carrier_mapped ? entry_partner[v & 255] : v + dir;
}

// ---- The carrier's samples in the file --------------------------------------------

// Samples first .. first + count * repeat - 1 lie in repeat pieces of count
// samples, piece r at offset + r * stride.
struct sample_run {
    int64_t first;
    int64_t offset;
    int64_t count;
    int64_t repeat;
    int64_t stride;
};

constexpr int64_t runs_most = 1 << 16;
static sample_run *runs; // taken memory, runs_held entries
static int64_t runs_held;
static int media_fd = -1;
static int32_t io_failed;    // 1 when a worker's read came up short
static int32_t write_failed; // 1 when a worker's write was refused

// Walks the blocks once (the walker's first and only walk of the run; the
// first block function may replace itself in the slot) and
// keeps where each lies; equal blocks at equal distances make one run.
static void map_samples(next_block_fn *walker)
{
    int64_t room = 64;
    runs = static_cast<sample_run *>(take_memory(sizeof(sample_run) * static_cast<size_t>(room)));
    runs_held = 0;
    int64_t total = 0;
    for (int64_t n = (*walker)(); n != 0; n = (*walker)()) {
        const int64_t at = media_tell();
        sample_run *last = runs_held > 0 ? &runs[runs_held - 1] : nullptr;
        if (last != nullptr && last->count == n &&
            (last->repeat == 1 || at == last->offset + last->repeat * last->stride)) {
            if (last->repeat == 1) last->stride = at - last->offset;
            ++last->repeat;
        } else {
            if (runs_held == runs_most)
                fatal(exit_capacity, "Error: Too many blocks of samples for -p.\n");
            if (runs_held == room) {
                room *= 2;
                sample_run *more = static_cast<sample_run *>(
                    take_memory(sizeof(sample_run) * static_cast<size_t>(room)));
                std::memcpy(more, runs, sizeof(sample_run) * static_cast<size_t>(runs_held));
                give_memory(runs);
                runs = more;
            }
            runs[runs_held++] = sample_run{total, at, n, 1, 0};
        }
        total += n;
    }
    media_write_back();
    media_window_release();
    if (std::fflush(media_file) != 0) fail_write();
    media_fd = fileno(media_file);
    take_entries();
}

// The run holding sample i.
static const sample_run &run_of(int64_t i)
{
    int64_t lo = 0, hi = runs_held;
    while (hi - lo > 1) {
        const int64_t mid = (lo + hi) / 2;
        if (runs[mid].first <= i)
            lo = mid;
        else
            hi = mid;
    }
    return runs[lo];
}

// Reads (write = 0) or writes the samples first .. first + count - 1 to or
// from buffer; 0 when the file came up short or refused the write.
static int32_t move_samples(int64_t first, int64_t count, uint8_t *buffer, int32_t write)
{
    const int64_t width = sample_width;
    while (count > 0) {
        const sample_run &r = run_of(first);
        const int64_t k = first - r.first;
        const int64_t piece = k / r.count;
        const int64_t within = k % r.count;
        int64_t n = r.count - within;
        if (n > count) n = count;
        off_t at = static_cast<off_t>(r.offset + piece * r.stride + within * width);
        size_t left = static_cast<size_t>(n * width);
        uint8_t *p = buffer;
        while (left > 0) {
            const ssize_t got =
                write ? pwrite(media_fd, p, left, at) : pread(media_fd, p, left, at);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return 0;
            left -= static_cast<size_t>(got);
            p += got;
            at += got;
        }
        buffer += n * width;
        first += n;
        count -= n;
    }
    return 1;
}

// ---- Samples as values ---------------------------------------------------------------

static int32_t value_at(const uint8_t *s, int64_t i)
{
    if (sample_width == 1) return s[i];
    return static_cast<int16_t>(s[2 * i] | s[2 * i + 1] << 8);
}

static void put_value(uint8_t *s, int64_t i, int32_t v)
{
    if (sample_width == 1) {
        s[i] = static_cast<uint8_t>(v);
        return;
    }
    s[2 * i] = static_cast<uint8_t>(v);
    s[2 * i + 1] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> 8);
}

// ---- The salt region -------------------------------------------------------------

static keyed_shape shape;
static int64_t *salt_pos;    // shape.salt positions, increasing
static uint8_t *salt_parity; // parity of each salt sample
static float *salt_cost;     // its flip cost, filled segment by segment while hiding
static int8_t *salt_dir;     // the direction of its change
static int32_t *salt_value;  // its value
static int32_t *salt_order;  // the salt samples in the order they are coded

static void take_salt_tables()
{
    const size_t n = static_cast<size_t>(shape.salt > 0 ? shape.salt : 1);
    salt_pos = static_cast<int64_t *>(take_memory(n * sizeof(int64_t)));
    salt_parity = static_cast<uint8_t *>(take_zeroed(n, 1));
    salt_cost = static_cast<float *>(take_memory(n * sizeof(float)));
    salt_dir = static_cast<int8_t *>(take_zeroed(n, 1));
    salt_value = static_cast<int32_t *>(take_zeroed(n, sizeof(int32_t)));
    salt_order = static_cast<int32_t *>(take_zeroed(n, sizeof(int32_t)));
    keyed_salt_order(shape, salt_order);
    for (int64_t j = 0; j < shape.salt; ++j)
        salt_pos[j] = keyed_salt_position(shape, j);
}

// The salt samples' parities in the order they are coded, in taken memory.
static uint8_t *scratch_salt_parities()
{
    uint8_t *p = static_cast<uint8_t *>(take_memory(static_cast<size_t>(shape.salt)));
    for (int64_t k = 0; k < shape.salt; ++k)
        p[k] = salt_parity[salt_order[k]];
    return p;
}

// Salt samples before sample x.
static int64_t salt_before(int64_t x)
{
    int64_t lo = 0, hi = shape.salt;
    while (lo < hi) {
        const int64_t mid = (lo + hi) / 2;
        if (salt_pos[mid] < x)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// The sample that is element e (the e-th sample outside the salt region).
static int64_t sample_of(int64_t e)
{
    int64_t lo = e, hi = e + shape.salt;
    while (lo < hi) {
        const int64_t mid = (lo + hi) / 2;
        if (mid + 1 - salt_before(mid + 1) >= e + 1)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// First sample of segment s: its first element's, 0 for the first, n past the last.
static int64_t segment_sample(int64_t s)
{
    if (s == 0) return 0;
    if (s == shape.segments) return shape.samples;
    return sample_of(keyed_segment_start(shape, s));
}

// ---- One segment in memory ------------------------------------------------------------

// A buffer a slot keeps from segment to segment: giving back and taking anew
// the room of every segment's samples, costs and changes costs more than all
// the main thread does besides between two segments.
struct kept_room {
    void *at;
    int64_t bytes;
};

// At least bytes of k's buffer (taken anew, its contents lost, when smaller).
static void *kept(kept_room &k, int64_t bytes)
{
    if (bytes > k.bytes) {
        give_memory(k.at);
        k.at = nullptr;
        k.at = take_memory(static_cast<size_t>(bytes));
        k.bytes = bytes;
    }
    return k.at;
}

static void give_kept(kept_room &k)
{
    give_memory(k.at);
    k = kept_room{};
}

struct segment_work {
    int64_t index;        // the segment's number in file order
    int64_t rank;         // its place in the key's order
    int64_t first_sample; // samples first_sample .. end_sample - 1
    int64_t end_sample;
    int64_t elements;      // of them outside the salt region
    int64_t element_first; // the first of them among all elements
    int64_t rows;          // the order's tiles: elements per tile
    int64_t tiles;         // and tiles (keyed_order_rows, keyed_order_tiles)
    int64_t header;        // visits of the header block at its start (first segment only)
    int64_t payload_at;    // its first payload element in the payload order
    int64_t blocks;        // payload blocks
    uint8_t *samples;      // the segment's samples (hiding: with the lines around them)
    int64_t lines_first;   // first sample held in samples
    uint8_t *parity;       // per slot (keyed_slot_of): the element's parity
    float *cost;           // per slot: the cost of flipping it
    int8_t *dir;           // per slot: +1 or -1
    int8_t *changed;       // per element: the direction the coder flipped it, 0 if not
    keyed_order order;
    const uint8_t *message; // hiding: the segment's message bits, one a byte
    int64_t message_first;  // the first of them in the payload's bits
    uint8_t *found;         // extracting: the segment's payload bits, one a byte
    int64_t found_bits;
    uint8_t header_bits[keyed_header_bits];
    // hiding, while the segment is costed:
    float *band_plus;       // costs of going up, from sample costs_first on
    float *band_minus;      // and of going down
    int64_t costs_first;    // the sample of band_plus[0]
    int64_t band_first;     // first line costed
    int64_t band_lines;     // lines costed
    int64_t band_cut;       // lines per cost tile
    int64_t stripe;         // pixels per cost tile across (pictures)
    int64_t stripes;        // tiles across
    int64_t tiles_costed;   // cost tiles of the segment
    int64_t cost_tasks;     // cost tasks: the reads of samples, then a tile each
    int64_t read_tasks;     // the first cost tasks, each reading a piece of samples
    uint8_t *coins;         // one bit per sample of the segment
    int64_t pass_cut;       // samples per task of the element passes
    uint8_t *message_store; // room for the message bits of a segment
    uint8_t *room;          // hiding: cost, parity, dir, changed and coins in one piece,
    int64_t room_bytes;     // kept from segment to segment (no page is faulted in anew)
    int8_t *changes;        // steered passes: the changes so far, one a sample of the
                            // segment (band_plus, band_minus and coins stay)
    uint8_t *round_pass;    // steered passes: the elements' passes, per round
    uint8_t *mixed_pass;    // and per tile of the rounds between passes (keyed_round_passes)
    // hiding: samples, and with steering the costs and changes, kept (kept_room)
    kept_room kept_samples, kept_plus, kept_minus, kept_changes;
};

// Hiding: two segments at a time, one coded while the next is costed.
static segment_work slot[2];
static int64_t message_bits; // bits of the sealed payload
static int64_t *rank_of;     // segment number -> rank; and its inverse:
static int64_t *segment_at;  // rank -> segment number

static void take_order_tables(keyed_order &o, int64_t count)
{
    const int64_t rows = keyed_order_rows(count);
    const int64_t tiles = keyed_order_tiles(count);
    o.rho = static_cast<int32_t *>(take_memory(static_cast<size_t>(rows) * sizeof(int32_t)));
    o.turn = static_cast<int32_t *>(take_memory(static_cast<size_t>(rows) * sizeof(int32_t)));
    o.pi = static_cast<int32_t *>(take_memory(static_cast<size_t>(tiles) * sizeof(int32_t)));
    o.tau = static_cast<int32_t *>(take_memory(static_cast<size_t>(tiles) * sizeof(int32_t)));
    o.start = static_cast<int64_t *>(take_memory(static_cast<size_t>(rows + 1) * sizeof(int64_t)));
}

static void give_order_tables(keyed_order &o)
{
    give_memory(o.rho);
    give_memory(o.turn);
    give_memory(o.pi);
    give_memory(o.tau);
    give_memory(o.start);
    o.rho = o.turn = o.pi = o.tau = nullptr;
    o.start = nullptr;
}

// The visiting order of segment s, from its seed.
static void build_order(keyed_order &o, int64_t s, int64_t count)
{
    const int64_t n = keyed_order_words(count);
    uint64_t *words = static_cast<uint64_t *>(take_memory(static_cast<size_t>(n) * 8 + 8));
    seal_words(seal_id_segment_order + static_cast<uint64_t>(s), words, n);
    keyed_segment_order(o, count, words);
    give_memory(words);
}

// Places segment s in w: its samples, elements, header and payload stretch.
static void describe_segment(segment_work &w, int64_t s, int64_t payload_at)
{
    w.index = s;
    w.rank = rank_of[s];
    w.first_sample = segment_sample(s);
    w.end_sample = segment_sample(s + 1);
    w.element_first = keyed_segment_start(shape, s);
    w.elements = keyed_segment_start(shape, s + 1) - w.element_first;
    w.rows = keyed_order_rows(w.elements);
    w.tiles = keyed_order_tiles(w.elements);
    w.header = w.rank == 0 ? shape.header : 0;
    w.payload_at = payload_at;
    w.blocks = keyed_block_count(w.elements - w.header);
}

// Visits [from, to) of payload block b of w.
static void block_span(const segment_work &w, int64_t b, int64_t *from, int64_t *to)
{
    keyed_block_span(w.elements - w.header, w.blocks, b, from, to);
    *from += w.header;
    *to += w.header;
}

// ---- Per-worker scratch ------------------------------------------------------------

struct worker_scratch {
    int32_t *visits;
    uint8_t *cover;
    float *cost;
    uint8_t *stego;
    void *coder;
    void *costs; // cost task w's lines, then the cost function's workspace (one per task)
    int64_t costs_bytes;
    int64_t costs_held; // bytes of costs before the cost function's workspace
    uint8_t *read;      // extracting: the samples of one task of reading parities
};
static worker_scratch scratch[threads_most];
static int64_t scratch_most; // entries of visits, cover, cost and stego

// The passes of a segment (keyed_passes of them, each its own blocks and its
// own share of the message) are coded one after the other in 8-bit grey and
// colour pictures; before each pass after the first the elements not yet
// flipped are costed again with the changes so far steering their direction,
// so that changes keep one sign across a pixel's channels and its neighbours.
static bool steering()
{
    return carrier_width > 0 && !carrier_mapped && sample_width == 1 &&
           (carrier_channels == 1 || carrier_channels == 3);
}

static void take_scratch()
{
    const int64_t most = keyed_block_most > shape.salt ? keyed_block_most : shape.salt;
    scratch_most = most;
    const size_t n = static_cast<size_t>(most);
    for (int32_t w = 0; w < pool_size; ++w) {
        worker_scratch &s = scratch[w];
        s.visits = static_cast<int32_t *>(take_memory(n * sizeof(int32_t)));
        s.cover = static_cast<uint8_t *>(take_memory(n));
        s.stego = static_cast<uint8_t *>(take_memory(n));
        if (!hide_mode)
            s.read = static_cast<uint8_t *>(
                take_memory(static_cast<size_t>((most + shape.salt) * sample_width)));
        if (hide_mode) {
            s.cost = static_cast<float *>(take_memory(n * sizeof(float)));
            s.coder =
                take_memory(static_cast<size_t>(stc_workspace_bytes(most, keyed_header_bits)));
        }
    }
}

static void give_scratch()
{
    for (worker_scratch &s : scratch) {
        give_memory(s.visits);
        give_memory(s.cover);
        give_memory(s.stego);
        give_memory(s.cost);
        give_memory(s.coder);
        give_memory(s.costs);
        give_memory(s.read);
        s = worker_scratch{};
    }
    scratch_most = 0;
}

// ---- Kept rooms ---------------------------------------------------------------------

// A segment's element arrays are written by all workers at once and, in round
// order, each task writes into every page of them: pages faulted in then
// queue on the page-table lock. So each segment slot keeps its room from
// segment to segment, and the rooms are taken and faulted in once, up front,
// each worker a piece of its own.
constexpr int64_t touch_piece = 1 << 18;      // bytes faulted in per task
static uint8_t *touch_room[2 * threads_most]; // the rooms being faulted in, and
static int64_t touch_bytes;                   // their size, all alike (0 between)

static void touch_task(int64_t t, int32_t)
{
    const int64_t pieces = (touch_bytes + touch_piece - 1) / touch_piece;
    const int64_t at = t % pieces * touch_piece;
    const int64_t n = touch_bytes - at < touch_piece ? touch_bytes - at : touch_piece;
    std::memset(touch_room[t / pieces] + at, 0, static_cast<size_t>(n));
}

// Gives each of the count segments of w a kept room of bytes, faulted in.
static void take_rooms(segment_work *w, int64_t count, int64_t bytes)
{
    for (int64_t i = 0; i < count; ++i) {
        w[i].room = static_cast<uint8_t *>(take_memory(static_cast<size_t>(bytes)));
        w[i].room_bytes = bytes;
        touch_room[i] = w[i].room;
    }
    touch_bytes = bytes;
    pool_run(touch_task, count * ((bytes + touch_piece - 1) / touch_piece));
    for (uint8_t *&r : touch_room)
        r = nullptr;
    touch_bytes = 0;
}

// Elements of the largest segment, and a bound of its slots.
static int64_t segment_elements_most()
{
    return (shape.elements + shape.segments - 1) / shape.segments;
}

static int64_t segment_slots_most()
{
    const int64_t n = segment_elements_most();
    return n + keyed_order_rows(n);
}

// ---- Costs of a segment's samples (hiding) ---------------------------------------------

// A line is what the cost functions see as a unit: a bitmap row, a sound frame.
static int64_t line_samples()
{
    return carrier_width > 0 ? int64_t{carrier_width} * carrier_channels : carrier_channels;
}

static int64_t line_halo()
{
    return carrier_width > 0 ? cost_picture_halo : cost_sound_halo;
}

// A picture's cost tile across: at most this many samples of a row (and its
// halo) are held, whatever the picture's width (or the hook's count).
constexpr int64_t stripe_samples_most = 4096;

static int64_t stripe_samples()
{
    return keyed_stripe_most > 0 ? keyed_stripe_most : stripe_samples_most;
}

// Whole lines line .. line + lines - 1 into out, one after another. The lines
// of one run of blocks lie at a fixed stride in the file; where it leaves at
// most line_slack bytes between them (a bitmap's row padding), one read takes
// them all and the gaps are closed in out, which then needs line_slack bytes
// more a line: narrow pictures would take one read a row.
constexpr int64_t line_slack = 4;

static int32_t read_lines(int64_t line, int64_t lines, uint8_t *out)
{
    const int64_t per = line_samples(), bytes = per * sample_width;
    const sample_run &run = run_of(line * per);
    const int64_t k = line * per - run.first;
    if (lines < 2 || run.count != per || k % per != 0 || k / per + lines > run.repeat ||
        run.stride < bytes || run.stride - bytes > line_slack)
        return move_samples(line * per, lines * per, out, 0);
    off_t at = static_cast<off_t>(run.offset + k / per * run.stride);
    size_t left = static_cast<size_t>((lines - 1) * run.stride + bytes);
    uint8_t *p = out;
    while (left > 0) {
        const ssize_t got = pread(media_fd, p, left, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return 0;
        left -= static_cast<size_t>(got);
        p += got;
        at += got;
    }
    for (int64_t i = 1; i < lines; ++i)
        std::memmove(out + i * bytes, out + i * run.stride, static_cast<size_t>(bytes));
    return 1;
}

// Cost tile k of the segment being costed, in s's workspace: its lines with
// their halo are read from the file (the samples as they are before the segment
// being coded is written), costed, and the costs of the segment's own samples
// kept.
static void cost_tile(int64_t k, worker_scratch &s)
{
    const int64_t per = line_samples(), halo = line_halo();
    const int64_t total = shape.samples / per;
    const int64_t first = pw->band_first + k / pw->stripes * pw->band_cut;
    int64_t count = pw->band_first + pw->band_lines - first;
    if (count > pw->band_cut) count = pw->band_cut;
    const int64_t lo = first - halo < 0 ? 0 : first - halo;
    const int64_t hi = first + count + halo > total ? total : first + count + halo;
    uint8_t *held = static_cast<uint8_t *>(s.costs);
    if (carrier_width == 0) {
        if (!move_samples(lo * per, (hi - lo) * per, held, 0)) {
            io_failed = 1;
            return;
        }
        sound_costs(held + (first - lo) * per * sample_width, sample_width, carrier_channels, total,
                    first, count, pw->band_plus + (first * per - pw->costs_first),
                    pw->band_minus + (first * per - pw->costs_first), held + s.costs_held);
        return;
    }
    const int64_t ch = carrier_channels, w = carrier_width;
    const int64_t left = k % pw->stripes * pw->stripe;
    const int64_t columns = w - left < pw->stripe ? w - left : pw->stripe;
    const int64_t segment = pw->end_sample - pw->first_sample;
    const int64_t origin = first * per + left * ch - pw->costs_first;
    if (origin + (count - 1) * per + columns * ch <= 0 || origin >= segment) return;
    const int64_t x_lo = left - halo < 0 ? 0 : left - halo;
    const int64_t x_hi = left + columns + halo > w ? w : left + columns + halo;
    const int64_t across = (x_hi - x_lo) * ch;
    // whole rows at once, stripes row by row
    if (across == per) {
        if (!read_lines(lo, hi - lo, held)) {
            io_failed = 1;
            return;
        }
    } else {
        for (int64_t r = lo; r < hi; ++r)
            if (!move_samples(r * per + x_lo * ch, across, held + (r - lo) * across, 0)) {
                io_failed = 1;
                return;
            }
    }
    picture_cost_tile(held + (first - lo) * across + (left - x_lo) * ch, across, carrier_width,
                      static_cast<int32_t>(total), carrier_channels, static_cast<int32_t>(first),
                      static_cast<int32_t>(count), static_cast<int32_t>(left),
                      static_cast<int32_t>(columns), pw->band_plus, pw->band_minus, origin, per,
                      segment, held + s.costs_held);
}

// Pieces of at least this many samples are read apart.
constexpr int64_t read_piece = int64_t{1} << 18;

static void cost_task(int64_t t, int32_t worker)
{
    if (t < pw->read_tasks) {
        // a piece of the segment's samples, for its split into elements
        const int64_t count = pw->end_sample - pw->first_sample;
        const int64_t from = count * t / pw->read_tasks, to = count * (t + 1) / pw->read_tasks;
        if (!move_samples(pw->first_sample + from, to - from, pw->samples + from * sample_width, 0))
            io_failed = 1;
        return;
    }
    t -= pw->read_tasks;
    if (carrier_mapped) {
        // a pixel's cost is its entry's: no context needed
        const int64_t count = pw->end_sample - pw->first_sample;
        const int64_t from = count * t / pw->cost_tasks, to = count * (t + 1) / pw->cost_tasks;
        const uint8_t *at = pw->samples + (pw->first_sample - pw->lines_first);
        for (int64_t i = from; i < to; ++i)
            pw->band_plus[i] = pw->band_minus[i] = entry_cost[at[i]];
        return;
    }
    cost_tile(t, scratch[worker]);
}

// Takes the room of the segment being costed for its samples (reading them
// now only for a colour-mapped picture) and for its costs, cuts them into
// tiles and sizes the cost tasks' workspaces; returns the cost tasks.
// Memory stays bounded whatever the shape: a tile holds at most
// stripe_samples_most samples of a row across and its rows with their halo.
static int64_t read_for_costs()
{
    const int64_t per = line_samples();
    const int64_t count = pw->end_sample - pw->first_sample;
    pw->lines_first = pw->first_sample;
    pw->samples = static_cast<uint8_t *>(kept(pw->kept_samples, count * sample_width));
    // A colour-mapped picture's costs come from its samples: read before them.
    // Otherwise the cost tiles read what they look at themselves, and the
    // samples are read in pieces beside them.
    pw->read_tasks = 0;
    if (carrier_mapped) {
        if (!move_samples(pw->first_sample, count, pw->samples, 0)) fail_eof();
    } else {
        pw->read_tasks = (count + read_piece - 1) / read_piece;
        if (pw->read_tasks > pool_size) pw->read_tasks = pool_size;
    }
    pw->band_first = pw->first_sample / per;
    pw->band_lines = (pw->end_sample - 1) / per + 1 - pw->band_first;
    // pictures keep the costs of the segment's samples, sound those of whole frames
    const bool frames = carrier_width == 0 && !carrier_mapped;
    pw->costs_first = frames ? pw->band_first * per : pw->first_sample;
    const int64_t costs = frames ? pw->band_lines * per : count;
    // without steering the costs go before the coding: not kept
    const int64_t band_bytes = costs * static_cast<int64_t>(sizeof(float));
    if (steering()) {
        pw->band_plus = static_cast<float *>(kept(pw->kept_plus, band_bytes));
        pw->band_minus = static_cast<float *>(kept(pw->kept_minus, band_bytes));
    } else {
        pw->band_plus = static_cast<float *>(take_memory(static_cast<size_t>(band_bytes)));
        pw->band_minus = static_cast<float *>(take_memory(static_cast<size_t>(band_bytes)));
    }
    if (carrier_mapped) {
        pw->cost_tasks = pool_size;
        return pool_size;
    }
    // Each tile computes the halo around it again: picture tiles take at
    // least 32 rows, sound tiles 256 frames, and the coding of the segment
    // before fills the threads.
    pw->band_cut = (pw->band_lines + pool_size - 1) / pool_size;
    const int64_t least = carrier_width > 0 ? 32 : 256;
    if (pw->band_cut < least) pw->band_cut = least;
    const int64_t chunks = (pw->band_lines + pw->band_cut - 1) / pw->band_cut;
    if (chunks == 1) pw->band_cut = pw->band_lines;
    pw->stripes = 1;
    pw->stripe = carrier_width;
    if (carrier_width > 0 && per > stripe_samples()) {
        pw->stripes = (per + stripe_samples() - 1) / stripe_samples();
        pw->stripe = (carrier_width + pw->stripes - 1) / pw->stripes;
        pw->stripes = (carrier_width + pw->stripe - 1) / pw->stripe;
    }
    // One tile a task: a worker that takes one beside the coding is back soon.
    pw->tiles_costed = chunks * pw->stripes;
    pw->cost_tasks = pw->read_tasks + pw->tiles_costed;
    const int64_t halo = line_halo();
    int64_t held = 0, rings = 0;
    if (carrier_width > 0) {
        const int64_t across = (pw->stripe + 2 * halo) * carrier_channels;
        held = (pw->band_cut + 2 * halo) * (across + line_slack);
        rings = picture_tile_workspace_bytes(static_cast<int32_t>(pw->stripe), carrier_channels);
    } else {
        held = (pw->band_cut + 2 * halo) * per * sample_width;
        rings = sound_cost_workspace_bytes(carrier_channels, pw->band_cut);
    }
    held = (held + 63) / 64 * 64;
    for (int64_t w = 0; w < pool_size; ++w) {
        worker_scratch &s = scratch[w]; // any worker may take a tile
        if (held + rings > s.costs_bytes) {
            give_memory(s.costs);
            s.costs = take_memory(static_cast<size_t>(held + rings));
            s.costs_bytes = held + rings;
        }
        s.costs_held = held;
    }
    return pw->cost_tasks;
}

// The coder's view of a sample: its flip cost and the direction of its change.
// The cheaper direction wins; a tie goes by the coin; a sample that cannot
// change keeps infinity and the one direction inside its range.
// Without branches: which of the two costs is the lower is a coin toss to the
// processor. top and bottom are the ends of the samples' range.
static inline void choose_in(float plus, float minus, int32_t value, int32_t coin, int32_t top,
                             int32_t bottom, float *cost, int8_t *dir)
{
    const int32_t up = (plus < minus) | ((plus == minus) & coin);
    const float c = minus < plus ? minus : plus; // the lower one, either when equal
    // Changed only when a block cannot do otherwise: inside the range.
    const int32_t stuck = std::isinf(c);
    int32_t d = 2 * up - 1;
    d -= (stuck & (value == top)) * (d + 1);
    d += (stuck & (value == bottom)) * (1 - d);
    *cost = c;
    *dir = static_cast<int8_t>(d);
}

static void choose(float plus, float minus, int32_t value, int32_t coin, float *cost, int8_t *dir)
{
    choose_in(plus, minus, value, coin, sample_width == 1 ? 255 : 32767,
              sample_width == 1 ? 0 : -32768, cost, dir);
}

// The samples of task t of a pass over w's samples, and the element and salt
// sample it starts with.
static void pass_range(const segment_work &w, int64_t t, int64_t *from, int64_t *to,
                       int64_t *element, int64_t *salt)
{
    const int64_t count = w.end_sample - w.first_sample;
    *from = t * w.pass_cut;
    *to = *from + w.pass_cut < count ? *from + w.pass_cut : count;
    const int64_t before = salt_before(w.first_sample);
    *salt = salt_before(w.first_sample + *from);
    *element = *from - (*salt - before);
}

// The top bit of each nonzero byte of word.
static inline uint64_t changed_bytes(uint64_t word)
{
    constexpr uint64_t low7 = 0x7f7f7f7f7f7f7f7fu;
    return (((word & low7) + low7) | word) & ~low7;
}

// Up to eight bytes from p (the first of left bytes), the first in the
// lowest bits and the others 0: the place of a byte marked by changed_bytes
// is countr_zero / 8.
static inline uint64_t load_word(const void *p, int64_t left)
{
    uint64_t word = 0;
    if (left >= 8)
        std::memcpy(&word, p, 8);
    else
        std::memcpy(&word, p, static_cast<size_t>(left));
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
}

// ---- Elements in slots -------------------------------------------------------------

// Tiles of w per task of splitting its samples into elements: enough that a
// task is worth handing out, few enough that its elements fit a worker's
// scratch, and a multiple of 16 where possible so that the slots a task
// writes of each offset fill whole cache lines.
static int64_t split_tiles(const segment_work &w)
{
    int64_t g = 4096 / w.rows;
    if (g < 16) g = 16;
    const int64_t fit = scratch_most / w.rows;
    return g < fit ? g : (fit > 0 ? fit : 1);
}

static int64_t split_tasks(const segment_work &w, int64_t g)
{
    return (w.tiles + g - 1) / g;
}

// The tiles [*g0, *g1) of task t of w in tasks of g tiles, its elements
// [e0, e1) and the samples [*from, *to) (relative to the segment's first)
// that hold them and the salt samples among them: the first task starts at the
// segment's first sample, the last one ends at its end.
static void split_range(const segment_work &w, int64_t t, int64_t g, int64_t *g0, int64_t *g1,
                        int64_t *from, int64_t *to)
{
    *g0 = t * g;
    *g1 = *g0 + g < w.tiles ? *g0 + g : w.tiles;
    const int64_t e0 = *g0 * w.rows;
    const int64_t e1 = *g1 * w.rows < w.elements ? *g1 * w.rows : w.elements;
    const int64_t count = w.end_sample - w.first_sample;
    *from = t == 0 ? 0 : sample_of(w.element_first + e0) - w.first_sample;
    *to = *g1 == w.tiles ? count : sample_of(w.element_first + e1) - w.first_sample;
}

// The square of side values of value_t at from (one tile's run of offsets a
// line, lines from_step apart), turned: to's line j (lines to_step apart)
// takes value j of each of from's lines. side: 16 bytes or 4 floats, one
// 128-bit lane.
template <typename value_t> constexpr int64_t square_side = 16 / sizeof(value_t);

template <typename value_t>
static inline void turn_square(const value_t *from, int64_t from_step, value_t *to, int64_t to_step)
{
    constexpr int64_t side = square_side<value_t>;
#ifdef NIMBROOK_KEYED_SSE2
    if constexpr (sizeof(value_t) == 4) {
        __m128 l0 = _mm_loadu_ps(reinterpret_cast<const float *>(from));
        __m128 l1 = _mm_loadu_ps(reinterpret_cast<const float *>(from + from_step));
        __m128 l2 = _mm_loadu_ps(reinterpret_cast<const float *>(from + 2 * from_step));
        __m128 l3 = _mm_loadu_ps(reinterpret_cast<const float *>(from + 3 * from_step));
        _MM_TRANSPOSE4_PS(l0, l1, l2, l3);
        _mm_storeu_ps(reinterpret_cast<float *>(to), l0);
        _mm_storeu_ps(reinterpret_cast<float *>(to + to_step), l1);
        _mm_storeu_ps(reinterpret_cast<float *>(to + 2 * to_step), l2);
        _mm_storeu_ps(reinterpret_cast<float *>(to + 3 * to_step), l3);
        return;
    } else if constexpr (sizeof(value_t) == 1) {
        // four rounds of interleaving: bytes, pairs, fours, eights
        __m128i a[16], b[16];
        for (int32_t i = 0; i < 16; ++i)
            a[i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + i * from_step));
        for (int32_t i = 0; i < 8; ++i) {
            b[i] = _mm_unpacklo_epi8(a[2 * i], a[2 * i + 1]);
            b[i + 8] = _mm_unpackhi_epi8(a[2 * i], a[2 * i + 1]);
        }
        for (int32_t i = 0; i < 8; ++i) {
            a[i] = _mm_unpacklo_epi16(b[2 * i], b[2 * i + 1]);
            a[i + 8] = _mm_unpackhi_epi16(b[2 * i], b[2 * i + 1]);
        }
        for (int32_t i = 0; i < 8; ++i) {
            b[i] = _mm_unpacklo_epi32(a[2 * i], a[2 * i + 1]);
            b[i + 8] = _mm_unpackhi_epi32(a[2 * i], a[2 * i + 1]);
        }
        for (int32_t i = 0; i < 8; ++i) {
            a[i] = _mm_unpacklo_epi64(b[2 * i], b[2 * i + 1]);
            a[i + 8] = _mm_unpackhi_epi64(b[2 * i], b[2 * i + 1]);
        }
        // a[j] ends up holding value bit-reversed j of every line
        constexpr int32_t reversed[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
        for (int32_t j = 0; j < 16; ++j)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(to + reversed[j] * to_step), a[j]);
        return;
    }
#endif
    for (int64_t j = 0; j < side; ++j)
        for (int64_t i = 0; i < side; ++i)
            to[j * to_step + i] = from[i * from_step + j];
}

// Moves the values of tiles [g0, g1) of w from element order (elements[k]
// holds element g0 * rows + k; room for whole tiles, the last one too) to
// their slots. Each tile is first turned by its shift in place, so that
// elements[(g - g0) * rows + u] holds the tile's value of unshifted offset u
// (the short last tile's missing values as 0, for slots never visited); then
// the values go to the slots by squares of side tiles and as many offsets: a
// tile's offsets lie a row apart in the slots.
template <typename value_t>
static void to_slots(const segment_work &w, int64_t g0, int64_t g1, value_t *elements,
                     value_t *slots)
{
    constexpr int64_t side = square_side<value_t>;
    const int64_t rows = w.rows;
    const int64_t tiles = w.tiles;
    const int64_t last_rows = w.elements - (tiles - 1) * rows;
    if (g1 == tiles)
        std::memset(elements + (tiles - 1 - g0) * rows + last_rows, 0,
                    static_cast<size_t>(rows - last_rows) * sizeof(value_t));
    value_t head[keyed_segment_most / keyed_tiles_most];
    for (int64_t g = g0; g < g1; ++g) {
        const int64_t shift = w.order.tau[g];
        if (shift == 0) continue;
        value_t *tile = elements + (g - g0) * rows;
        std::memcpy(head, tile, static_cast<size_t>(shift) * sizeof(value_t));
        std::memmove(tile, tile + shift, static_cast<size_t>(rows - shift) * sizeof(value_t));
        std::memcpy(tile + rows - shift, head, static_cast<size_t>(shift) * sizeof(value_t));
    }
    for (int64_t o0 = 0; o0 < rows; o0 += side) {
        const int64_t span = rows - o0 < side ? rows - o0 : side;
        for (int64_t ga = g0; ga < g1; ga += side) {
            const int64_t gb = ga + side < g1 ? ga + side : g1;
            const value_t *from = elements + (ga - g0) * rows + o0;
            value_t *to = slots + o0 * tiles + ga;
            if (span == side && gb - ga == side) {
                turn_square(from, rows, to, tiles);
                continue;
            }
            // a part square, at the last offsets or the last tiles
            for (int64_t o = 0; o < span; ++o)
                for (int64_t g = 0; g < gb - ga; ++g)
                    to[o * tiles + g] = from[g * rows + o];
        }
    }
}

#ifdef NIMBROOK_KEYED_SSE2
// Eight 8-bit samples of a stretch, from one whose place is a multiple of
// eight (so that coins holds their tie bits, the first in its lowest bit):
// the choice of choose_in lane by lane, and the parities.
static inline void split_eight(const uint8_t *samples, uint32_t coins, const float *plus,
                               const float *minus, uint8_t *parity, float *cost, int8_t *dir)
{
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(samples));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(parity), _mm_and_si128(bytes, _mm_set1_epi8(1)));
    const __m128i zero = _mm_setzero_si128();
    const __m128i words = _mm_unpacklo_epi8(bytes, zero);
    const __m128i coin = _mm_set1_epi32(static_cast<int32_t>(coins));
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 infinity = _mm_set1_ps(HUGE_VALF);
    __m128i d[2];
    for (int32_t h = 0; h < 2; ++h) {
        const __m128i value =
            h == 0 ? _mm_unpacklo_epi16(words, zero) : _mm_unpackhi_epi16(words, zero);
        const __m128i bit = h == 0 ? _mm_setr_epi32(1, 2, 4, 8) : _mm_setr_epi32(16, 32, 64, 128);
        const __m128 tie = _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(coin, bit), bit));
        const __m128 up_cost = _mm_loadu_ps(plus + 4 * h), down_cost = _mm_loadu_ps(minus + 4 * h);
        const __m128 up = _mm_or_ps(_mm_cmplt_ps(up_cost, down_cost),
                                    _mm_and_ps(_mm_cmpeq_ps(up_cost, down_cost), tie));
        const __m128 c =
            _mm_min_ps(down_cost, up_cost); // down_cost < up_cost ? down_cost : up_cost
        _mm_storeu_ps(cost + 4 * h, c);
        const __m128i stuck = _mm_castps_si128(_mm_cmpeq_ps(_mm_and_ps(c, magnitude), infinity));
        // +1 up, -1 down; stuck at 255 -1 (all ones), stuck at 0 +1
        __m128i lane = _mm_sub_epi32(_mm_and_si128(_mm_castps_si128(up), _mm_set1_epi32(2)),
                                     _mm_set1_epi32(1));
        lane =
            _mm_or_si128(lane, _mm_and_si128(stuck, _mm_cmpeq_epi32(value, _mm_set1_epi32(255))));
        const __m128i bottom = _mm_and_si128(stuck, _mm_cmpeq_epi32(value, zero));
        d[h] =
            _mm_or_si128(_mm_andnot_si128(bottom, lane), _mm_and_si128(bottom, _mm_set1_epi32(1)));
    }
    const __m128i d16 = _mm_packs_epi32(d[0], d[1]);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dir), _mm_packs_epi16(d16, d16));
}
#endif

// split_stretch one sample at a time.
template <int32_t width, bool mapped>
static inline void split_each(const uint8_t *__restrict samples, const uint8_t *__restrict coins,
                              const float *__restrict plus, const float *__restrict minus,
                              int64_t i, int64_t end, uint8_t *__restrict parity,
                              float *__restrict cost, int8_t *__restrict dir)
{
    constexpr int32_t top = width == 1 ? 255 : 32767;
    constexpr int32_t bottom = width == 1 ? 0 : -32768;
    for (; i < end; ++i, ++parity, ++cost, ++dir) {
        const int32_t v = width == 1
                              ? int32_t{samples[i]}
                              : static_cast<int16_t>(samples[2 * i] | samples[2 * i + 1] << 8);
        const int32_t coin = coins[i >> 3] >> (i & 7) & 1;
        choose_in(plus[i], minus[i], v, coin, top, bottom, cost, dir);
        *parity = mapped ? entry_parity[v & 255] : static_cast<uint8_t>(v & 1);
    }
}

// The element split of a stretch [i, end) of a segment's samples that holds
// no salt sample: parities and flip costs to the task's buffers from entry k
// on, directions to dir from the same entry. plus and minus hold the costs,
// coins the tie bits, of the segment's samples.
template <int32_t width, bool mapped>
static void split_stretch(const uint8_t *__restrict samples, const uint8_t *__restrict coins,
                          const float *__restrict plus, const float *__restrict minus, int64_t i,
                          int64_t end, uint8_t *__restrict parity, float *__restrict cost,
                          int8_t *__restrict dir)
{
#ifdef NIMBROOK_KEYED_SSE2
    if constexpr (width == 1 && !mapped) {
        // one by one up to the first sample whose tie bit starts a coin byte,
        // then eight at a time
        const int64_t head = (8 - (i & 7)) & 7;
        const int64_t start = head < end - i ? i + head : end;
        split_each<1, false>(samples, coins, plus, minus, i, start, parity, cost, dir);
        parity += start - i;
        cost += start - i;
        dir += start - i;
        for (i = start; i + 8 <= end; i += 8, parity += 8, cost += 8, dir += 8)
            split_eight(samples + i, coins[i >> 3], plus + i, minus + i, parity, cost, dir);
    }
#endif
    split_each<width, mapped>(samples, coins, plus, minus, i, end, parity, cost, dir);
}

using split_fn = void (*)(const uint8_t *, const uint8_t *, const float *, const float *, int64_t,
                          int64_t, uint8_t *, float *, int8_t *);

static split_fn split_kind()
{
    if (carrier_mapped) return split_stretch<1, true>;
    return sample_width == 1 ? split_stretch<1, false> : split_stretch<2, false>;
}

// Task t of splitting the segment being costed into elements and salt samples:
// the elements of a group of tiles, with their costs and directions, in their
// slots; the salt samples among them in the salt tables.
static void gather_task(int64_t t, int32_t worker)
{
    segment_work &w = *pw;
    int64_t g0 = 0, g1 = 0, from = 0, to = 0;
    split_range(w, t, split_tiles(w), &g0, &g1, &from, &to);
    // the task's elements start unflipped
    const int64_t e0 = g0 * w.rows, e1 = g1 * w.rows < w.elements ? g1 * w.rows : w.elements;
    std::memset(w.changed + e0, 0, static_cast<size_t>(e1 - e0));
    worker_scratch &s = scratch[worker];
    const split_fn split = split_kind();
    const uint8_t *samples = w.samples + (w.first_sample - w.lines_first) * sample_width;
    const int64_t costed = w.first_sample - w.costs_first;
    const float *plus = w.band_plus + costed;
    const float *minus = w.band_minus + costed;
    int8_t *dir = reinterpret_cast<int8_t *>(s.stego);
    int64_t j = salt_before(w.first_sample + from);
    int64_t k = 0; // elements split
    for (int64_t i = from; i < to;) {
        const int64_t salt_at = j < shape.salt ? salt_pos[j] - w.first_sample : to;
        const int64_t end = salt_at < to ? salt_at : to;
        split(samples, w.coins, plus, minus, i, end, s.cover + k, s.cost + k, dir + k);
        k += end - i;
        i = end;
        if (i == to) break;
        // The salt sample at i.
        const int32_t v = value_at(samples, i);
        const int32_t coin = w.coins[i >> 3] >> (i & 7) & 1;
        float c = 0;
        int8_t d = 0;
        choose(plus[i], minus[i], v, coin, &c, &d);
        salt_parity[j] = parity_of(v);
        salt_cost[j] = c;
        salt_dir[j] = d;
        salt_value[j] = v;
        ++j;
        ++i;
    }
    to_slots(w, g0, g1, s.cover, w.parity);
    to_slots(w, g0, g1, s.cost, w.cost);
    to_slots(w, g0, g1, dir, w.dir);
}

static int64_t pass_tasks(segment_work &w)
{
    const int64_t count = w.end_sample - w.first_sample;
    w.pass_cut = (count + 4 * pool_size - 1) / (4 * pool_size);
    if (w.pass_cut < 4096) w.pass_cut = 4096;
    return (count + w.pass_cut - 1) / w.pass_cut;
}

// Bytes of the tables of the elements' passes: a segment has at most
// keyed_tiles_most tiles, and as many rows.
constexpr int64_t pass_table_bytes = keyed_passes * keyed_tiles_most;

// Bytes of a hiding segment's room: costs, parities and directions per slot,
// flips per element, coins per sample, and with steering the elements' passes.
static int64_t element_room_bytes(int64_t slots, int64_t elements, int64_t samples)
{
    return slots * 6 + elements + samples / 8 + 1 + (steering() ? pass_table_bytes : 0);
}

// Takes the room of the segment being costed for its elements, and its coins;
// returns the tasks of splitting it.
static int64_t take_elements()
{
    const int64_t count = pw->end_sample - pw->first_sample;
    const int64_t n = pw->elements;
    const int64_t slots = pw->rows * pw->tiles;
    const int64_t need = element_room_bytes(slots, n, count);
    if (need > pw->room_bytes) {
        give_memory(pw->room);
        pw->room = static_cast<uint8_t *>(take_memory(static_cast<size_t>(need)));
        pw->room_bytes = need;
    }
    pw->cost = reinterpret_cast<float *>(pw->room);
    pw->parity = pw->room + slots * 4;
    pw->dir = reinterpret_cast<int8_t *>(pw->parity + slots);
    pw->changed = reinterpret_cast<int8_t *>(pw->parity + 2 * slots); // cleared by the split
    pw->coins = pw->parity + 2 * slots + n;
    if (steering()) {
        pw->round_pass = pw->coins + count / 8 + 1;
        pw->mixed_pass = pw->round_pass + pw->rows;
    }
    seal_stream(seal_id_segment_coins + static_cast<uint64_t>(pw->index), pw->coins,
                static_cast<size_t>(count / 8 + 1));
    return split_tasks(*pw, split_tiles(*pw));
}

// Codes n elements: where no finite-cost answer exists, the samples that
// should keep their parity get a large finite cost, so that they change only
// where nothing else can.
static void code_block(worker_scratch &s, int64_t n, const uint8_t *message, int64_t m)
{
    if (stc_embed(s.cover, s.cost, n, message, m, s.stego, s.coder) >= 0) return;
    float most = 1;
    for (int64_t i = 0; i < n; ++i)
        if (!std::isinf(s.cost[i]) && s.cost[i] > most) most = s.cost[i];
    for (int64_t i = 0; i < n; ++i)
        if (std::isinf(s.cost[i])) s.cost[i] = most * 1000;
    stc_embed(s.cover, s.cost, n, message, m, s.stego, s.coder);
}

// The place in w's samples of its element e: e plus the salt samples before
// it, those j of w's (salt_first <= j < salt_end) that lie before the element.
// One lies in each of the salt intervals, which cut the samples evenly, so the
// count is found a step or two from its estimate.
static int64_t element_place(const segment_work &w, int64_t e, int64_t salt_first, int64_t salt_end)
{
    const auto before = [&](int64_t j) {
        return salt_pos[j] - w.first_sample - (j - salt_first) <= e;
    };
    int64_t j = static_cast<int64_t>(static_cast<keyed_wide>(w.first_sample + e) *
                                     static_cast<uint64_t>(shape.salt) /
                                     static_cast<uint64_t>(shape.samples));
    j = j < salt_first ? salt_first : (j > salt_end ? salt_end : j);
    while (j < salt_end && before(j))
        ++j;
    while (j > salt_first && !before(j - 1))
        --j;
    return e + (j - salt_first);
}

// Hiding: block task t of the pass (task 0 of the first segment is the header).
static void embed_task(int64_t t, int32_t worker)
{
    t += embed_from;
    worker_scratch &s = scratch[worker];
    int64_t from = 0, to = 0, m = 0;
    const uint8_t *message = nullptr;
    if (cw->header > 0 && t == 0) {
        to = cw->header;
        m = keyed_header_bits;
        message = cw->header_bits;
    } else {
        const int64_t b = t - (cw->header > 0 ? 1 : 0);
        block_span(*cw, b, &from, &to);
        int64_t first = 0;
        m = keyed_bits_between(shape, message_bits, cw->payload_at + from - cw->header,
                               cw->payload_at + to - cw->header, &first);
        message = cw->message + (first - cw->message_first);
    }
    const int64_t n = to - from;
    keyed_visit_slots(cw->order, from, to, s.visits);
    const int32_t *__restrict visits = s.visits;
    const uint8_t *__restrict parity = cw->parity;
    const float *__restrict cost = cw->cost;
    const int8_t *__restrict dir = cw->dir;
    uint8_t *__restrict cover = s.cover;
    float *__restrict cover_cost = s.cost;
    // A round's slots come in an order of their own: the lines they lie on
    // are fetched a few visits ahead.
    constexpr int64_t ahead = 512;
    for (int64_t i = 0; i < n; ++i) {
        if (i + ahead < n) {
            __builtin_prefetch(&cost[visits[i + ahead]]);
            __builtin_prefetch(&parity[visits[i + ahead]]);
        }
        cover[i] = parity[visits[i]];
        cover_cost[i] = cost[visits[i]];
    }
    code_block(s, n, message, m);
    const uint8_t *__restrict stego = s.stego;
    int8_t *__restrict changed = cw->changed;
    int8_t *__restrict changes = cw->changes;
    const segment_work &w = *cw;
    const int64_t rows = w.rows;
    const int32_t *tau = w.order.tau;
    const keyed_divisor tiles = keyed_divisor_of(w.tiles);
    // the changes the passes after this one are steered by
    const int64_t salt_first = changes != nullptr ? salt_before(w.first_sample) : 0;
    const int64_t salt_end = changes != nullptr ? salt_before(w.end_sample) : 0;
    // Flips are few: the coder's answer is compared eight visits at a time,
    // once to ask for the flipped slots' directions from memory, then to
    // note the flips.
    for (int64_t i = 0; i < n; i += 8) {
        for (uint64_t marks =
                 changed_bytes(load_word(stego + i, n - i) ^ load_word(cover + i, n - i));
             marks != 0; marks &= marks - 1)
            __builtin_prefetch(dir + visits[i + (std::countr_zero(marks) >> 3)]);
    }
    for (int64_t i = 0; i < n; i += 8) {
        for (uint64_t marks =
                 changed_bytes(load_word(stego + i, n - i) ^ load_word(cover + i, n - i));
             marks != 0; marks &= marks - 1) {
            const uint32_t k = static_cast<uint32_t>(visits[i + (std::countr_zero(marks) >> 3)]);
            // keyed_element_of: slot k holds unshifted offset u of tile g
            const uint32_t u = keyed_quotient(tiles, k);
            const uint32_t g = k - u * tiles.d;
            const int64_t e = int64_t{g} * rows + keyed_shifted(u, static_cast<uint32_t>(tau[g]),
                                                                static_cast<uint32_t>(rows));
            changed[e] = dir[k];
            if (changes != nullptr) changes[element_place(w, e, salt_first, salt_end)] = dir[k];
        }
    }
}

// Steered passes: task t of the blocks of passes 1 and on of tabling the
// elements' passes, a share of the order's rounds each.
static void mark_task(int64_t t, int32_t)
{
    const segment_work &w = *cw;
    const int64_t tasks = w.blocks - w.blocks / keyed_passes;
    keyed_round_passes(w.order, w.header, w.rows * t / tasks, w.rows * (t + 1) / tasks,
                       w.round_pass, w.mixed_pass);
}

// ---- The sealed payload as a stream of bits (hiding) ----------------------------------

static uint8_t *chunk_plain;  // one chunk of the payload
static uint8_t *chunk_sealed; // its sealed form
static int64_t chunk_index;   // the chunk in chunk_sealed
static int64_t chunk_bytes_held;
static int64_t sealed_pos; // bytes of chunk_sealed handed out
static int64_t plain_left; // payload bytes not yet sealed

// The next sealed byte of the payload.
static uint8_t next_sealed_byte()
{
    if (sealed_pos == chunk_bytes_held) {
        const int64_t n = plain_left < keyed_chunk_plain ? plain_left : keyed_chunk_plain;
        if (n > 0 && std::fread(chunk_plain, 1, static_cast<size_t>(n), payload_file) !=
                         static_cast<size_t>(n))
            fatal(exit_past_end, "Error: Reading past end of data to hide.\n");
        plain_left -= n;
        seal_chunk(chunk_index++, chunk_plain, static_cast<size_t>(n), chunk_sealed);
        chunk_bytes_held = n + keyed_chunk_tag;
        sealed_pos = 0;
    }
    return chunk_sealed[sealed_pos++];
}

static uint8_t message_byte; // the sealed byte whose bits are being handed out
static int32_t message_bit;  // bits of it handed out, 0..8

// The next bits of the sealed payload, one a byte, to out. The main thread
// fills a segment's bits while the workers wait for them: bit by bit up to a
// whole byte, then byte by byte, then the rest.
static void fill_message(uint8_t *out, int64_t bits)
{
    int64_t i = 0;
    for (; i < bits && message_bit != 0; ++i) {
        out[i] = static_cast<uint8_t>(message_byte >> message_bit & 1);
        message_bit = (message_bit + 1) & 7;
    }
    for (; i + 8 <= bits; i += 8) {
        message_byte = next_sealed_byte();
        for (int32_t k = 0; k < 8; ++k)
            out[i + k] = static_cast<uint8_t>(message_byte >> k & 1);
    }
    for (; i < bits; ++i) {
        if (message_bit == 0) message_byte = next_sealed_byte();
        out[i] = static_cast<uint8_t>(message_byte >> message_bit & 1);
        message_bit = (message_bit + 1) & 7;
    }
}

// ---- Shared steps ------------------------------------------------------------------

// Gives back what w holds of one segment (its kept room stays).
static void give_segment(segment_work &w)
{
    if (w.samples != w.kept_samples.at) give_memory(w.samples);
    if (w.room == nullptr) {
        give_memory(w.parity);
        give_memory(w.cost);
        give_memory(w.dir);
        give_memory(w.changed);
        give_memory(w.coins);
    }
    give_memory(w.found);
    if (w.band_plus != w.kept_plus.at) give_memory(w.band_plus);
    if (w.band_minus != w.kept_minus.at) give_memory(w.band_minus);
    if (w.changes != w.kept_changes.at) give_memory(w.changes);
    w.changes = nullptr;
    w.round_pass = w.mixed_pass = nullptr;
    w.band_plus = w.band_minus = nullptr;
    give_order_tables(w.order);
    w.samples = w.parity = w.found = w.coins = nullptr;
    w.changed = nullptr;
    w.cost = nullptr;
    w.dir = nullptr;
}

// The segments' order from the key: rank r holds segment segment_at[r].
static void order_segments()
{
    const int64_t k = shape.segments;
    rank_of = static_cast<int64_t *>(take_memory(static_cast<size_t>(k) * sizeof(int64_t)));
    segment_at = static_cast<int64_t *>(take_memory(static_cast<size_t>(k) * sizeof(int64_t)));
    // the shuffle's words and the order in one piece: a failed allocation
    // leaves no part of it taken (an in-process run goes on after it)
    uint64_t *words = static_cast<uint64_t *>(
        take_memory(static_cast<size_t>(k) * (sizeof(uint64_t) + sizeof(int32_t))));
    int32_t *order = reinterpret_cast<int32_t *>(words + k);
    for (int64_t i = 0; i < k; ++i)
        order[i] = static_cast<int32_t>(i);
    seal_words(seal_id_segments, words, k - 1);
    keyed_shuffle(order, k, words);
    for (int64_t r = 0; r < k; ++r) {
        segment_at[r] = order[r];
        rank_of[order[r]] = r;
    }
    give_memory(words);
}

static void start_run()
{
    // Sound whose last frame is cut short is costed sample by sample.
    if (carrier_width == 0 && sample_count % carrier_channels != 0) carrier_channels = 1;
    shape = keyed_shape_of(sample_count);
    take_salt_tables();
}

// Bits one a byte from bytes, least significant first.
static void spread_bytes(const uint8_t *bytes, int64_t n, uint8_t *bits)
{
    for (int64_t i = 0; i < 8 * n; ++i)
        bits[i] = static_cast<uint8_t>(bytes[i >> 3] >> (i & 7) & 1);
}

static void pack_bits(const uint8_t *bits, int64_t n, uint8_t *bytes)
{
    std::memset(bytes, 0, static_cast<size_t>((n + 7) / 8));
    for (int64_t i = 0; i < n; ++i)
        bytes[i >> 3] = static_cast<uint8_t>(bytes[i >> 3] | bits[i] << (i & 7));
}

int64_t keyed_room()
{
    return keyed_room(keyed_shape_of(sample_count));
}

// ---- Hiding -----------------------------------------------------------------------

// Task t of applying the coder's flips to the segment's samples: the tasks'
// stretches are apart.
static void change_task(int64_t t, int32_t)
{
    int64_t from = 0, to = 0, e = 0, j = 0;
    pass_range(*cw, t, &from, &to, &e, &j);
    const segment_work &w = *cw;
    uint8_t *samples = w.samples + (w.first_sample - w.lines_first) * sample_width;
    for (int64_t i = from; i < to;) {
        // The stretch up to the next salt sample, which keeps its value here;
        // in it element e + (k - i) is sample k.
        const int64_t salt_at = j < shape.salt ? salt_pos[j] - w.first_sample : to;
        const int64_t end = salt_at < to ? salt_at : to;
        const int8_t *changed = w.changed + e;
        const int64_t n = end - i;
        // Flips are few: they are found eight elements at a time.
        for (int64_t k = 0; k < n; k += 8)
            for (uint64_t marks = changed_bytes(load_word(changed + k, n - k)); marks != 0;
                 marks &= marks - 1) {
                const int64_t at = k + (std::countr_zero(marks) >> 3);
                put_value(samples, i + at, changed_value(value_at(samples, i + at), changed[at]));
            }
        e += end - i;
        i = end;
        if (i < to) {
            ++i;
            ++j;
        }
    }
    // the steering is done: its room is left clear for the slot's next segment
    if (w.changes != nullptr) std::memset(w.changes + from, 0, static_cast<size_t>(to - from));
}

// Writes the segment's samples back, in one task: writes to one file wait for
// each other, so that tasks writing side by side would only queue.
static void write_task(int64_t, int32_t)
{
    const segment_work &w = *cw;
    uint8_t *samples = w.samples + (w.first_sample - w.lines_first) * sample_width;
    if (!move_samples(w.first_sample, w.end_sample - w.first_sample, samples, 1)) write_failed = 1;
}

// A sample steer_task may cost again: a neighbour of a change among the
// task's samples and an element of the pass. k is its place in the segment's
// samples, place its slot; x, r and c its pixel, row and channel.
struct steer_candidate {
    int64_t k;
    int64_t x;
    int64_t r;
    int32_t c;
    int32_t place;
};

// Task t of costing again the elements of pass steer_pass, with the costs
// steered by the changes of the passes before (those of the segment's own
// samples: no other sample has changed since its costs were taken). Only a
// sample next to a change (another channel of its pixel, the same channel one
// pixel to the side, above or below) can be steered, so the task walks the
// changes near its samples rather than its samples: an element reached from
// several changes is costed again alike each time, from the costs it was split
// with, and only this task writes its samples' slots.
static void steer_task(int64_t t, int32_t)
{
    int64_t from = 0, to = 0, e = 0, j = 0;
    pass_range(*cw, t, &from, &to, &e, &j);
    const segment_work &w = *cw;
    const int64_t per = line_samples(), ch = carrier_channels, width = carrier_width;
    const int64_t height = shape.samples / per;
    const int64_t first = w.first_sample;
    const int64_t offset = first - w.lines_first;
    const int64_t costed = first - w.costs_first;
    const float *plus_at = w.band_plus + costed, *minus_at = w.band_minus + costed;
    const int64_t count = w.end_sample - first;
    const int64_t tiles = w.tiles;
    const keyed_divisor rows = keyed_divisor_of(w.rows);
    const int64_t before = salt_before(first);
    const int8_t *changes = w.changes;
    const int32_t pass = static_cast<int32_t>(steer_pass);
    const int64_t salts = shape.salt;
    float *cost = w.cost;
    int8_t *dir = w.dir;
    // The changes come in batches. Their neighbours of the pass are found
    // first and their costs and slots asked for from memory; they are costed
    // again while the next batch is found: the costs and slots lie scattered
    // over a segment's arrays, and waiting for each in turn is most of the
    // time otherwise.
    constexpr int32_t batch = 32;
    constexpr int32_t near_most = 6; // another two channels and four pixels
    steer_candidate listed[2][batch * near_most];
    int32_t listed_count[2] = {0, 0};
    // salt_near: the salt samples before a change near k; moved to k's (the
    // salt samples are far apart, so a step or two at most)
    const auto consider = [&](steer_candidate *out, int32_t &n, int64_t k, int64_t x, int64_t r,
                              int64_t c, int64_t salt_near) {
        if (k < from || k >= to) return;
        const int64_t sample = first + k;
        int64_t salt = salt_near;
        while (salt > 0 && salt_pos[salt - 1] >= sample)
            --salt;
        while (salt < salts && salt_pos[salt] < sample)
            ++salt;
        if (salt < salts && salt_pos[salt] == sample) return; // no element
        const uint32_t element = static_cast<uint32_t>(k - (salt - before));
        // keyed_slot_of: element is offset o of tile g, unshifted u
        const uint32_t g = keyed_quotient(rows, element);
        const uint32_t u =
            keyed_unshifted(element - g * rows.d, static_cast<uint32_t>(w.order.tau[g]), rows.d);
        if (keyed_pass_in(w.round_pass, w.mixed_pass, tiles, u, g) != pass) return;
        const int64_t place = int64_t{u} * tiles + g;
        __builtin_prefetch(plus_at + k);
        __builtin_prefetch(minus_at + k);
        __builtin_prefetch(w.samples + offset + k);
        __builtin_prefetch(w.coins + (k >> 3));
        __builtin_prefetch(cost + place, 1);
        __builtin_prefetch(dir + place, 1);
        out[n++] = steer_candidate{k, x, r, static_cast<int32_t>(c), static_cast<int32_t>(place)};
    };
    const auto steer = [&](const steer_candidate *in, int32_t n) {
        for (int32_t i = 0; i < n; ++i) {
            const steer_candidate &s = in[i];
            const int32_t d = steer_sum(changes, count, s.k, width, height, ch, s.x, s.r, s.c);
            if (d == 0) continue; // unsteered: the element keeps the costs it was split with
            float plus = plus_at[s.k], minus = minus_at[s.k];
            if (d > 0) plus /= cost_steer_factor;
            if (d < 0) minus /= cost_steer_factor;
            const int32_t coin = w.coins[s.k >> 3] >> (s.k & 7) & 1;
            choose(plus, minus, value_at(w.samples, offset + s.k), coin, &cost[s.place],
                   &dir[s.place]);
        }
    };
    // a change at q reaches the samples q - per .. q + per
    const int64_t lo = from > per ? from - per : 0;
    const int64_t hi = to + per < count ? to + per : count;
    const keyed_divisor channels = keyed_divisor_of(ch);
    int64_t salt_q = salt_before(first + lo); // salt samples before sample q
    // The changes are found eight at a time: marks holds the top bit of each
    // changed byte of the word at marks_at not yet taken.
    int64_t next_word = lo, marks_at = lo;
    uint64_t marks = 0;
    // the row of the last change found and its place in the row
    int64_t r = (first + lo) / per, at = (first + lo) % per, last = lo;
    int32_t fill = 0; // the list being filled
    for (int32_t found = batch; found == batch;) {
        steer_candidate *out = listed[fill];
        int32_t &n = listed_count[fill];
        n = 0;
        for (found = 0; found < batch;) {
            if (marks == 0) {
                if (next_word >= hi) break;
                marks = changed_bytes(load_word(changes + next_word, hi - next_word));
                marks_at = next_word;
                next_word += 8;
                continue;
            }
            const int64_t q = marks_at + (std::countr_zero(marks) >> 3);
            marks &= marks - 1;
            ++found;
            while (salt_q < salts && salt_pos[salt_q] < first + q)
                ++salt_q;
            for (at += q - last, last = q; at >= per; at -= per)
                ++r;
            const int64_t x = keyed_quotient(channels, static_cast<uint32_t>(at));
            const int64_t c = at - ch * x;
            // the changes the samples of this row and the one below sum, not
            // yet passed over
            __builtin_prefetch(changes + q + per);
            __builtin_prefetch(changes + q + 2 * per);
            for (int64_t o = 0; o < ch; ++o)
                if (o != c) consider(out, n, q - c + o, x, r, o, salt_q);
            if (x > 0) consider(out, n, q - ch, x - 1, r, c, salt_q);
            if (x + 1 < width) consider(out, n, q + ch, x + 1, r, c, salt_q);
            if (r > 0) consider(out, n, q - per, x, r - 1, c, salt_q);
            if (r + 1 < height) consider(out, n, q + per, x, r + 1, c, salt_q);
        }
        fill ^= 1;
        steer(listed[fill], listed_count[fill]); // the batch before
    }
    steer(listed[fill ^ 1], listed_count[fill ^ 1]);
}

// The salt, coded last into its samples, which nothing else touched.
static void embed_salt(const uint8_t salt[seal_salt_bytes])
{
    uint8_t bits[keyed_salt_bits];
    spread_bytes(salt, seal_salt_bytes, bits);
    worker_scratch &s = scratch[0];
    for (int64_t k = 0; k < shape.salt; ++k) {
        s.cover[k] = salt_parity[salt_order[k]];
        s.cost[k] = salt_cost[salt_order[k]];
    }
    code_block(s, shape.salt, bits, keyed_salt_bits);
    for (int64_t k = 0; k < shape.salt; ++k) {
        if (s.stego[k] == s.cover[k]) continue;
        const int64_t j = salt_order[k];
        uint8_t b[2];
        put_value(b, 0, changed_value(salt_value[j], salt_dir[j]));
        if (!move_samples(salt_pos[j], 1, b, 1)) fail_write();
    }
}

// The cost tasks' workspaces go once the costs are in: the next steps need
// their room.
static void give_cost_workspaces()
{
    for (worker_scratch &s : scratch) {
        give_memory(s.costs);
        s.costs = nullptr;
        s.costs_bytes = 0;
        s.costs_held = 0;
    }
    if (io_failed) fail_eof(); // a cost task's read came up short
}

// The segment about to be costed gets what its coding needs besides its
// costs: room for the changes that steer its passes, its order and its message
// bits.
static void prepare_coding()
{
    if (steering()) {
        const int64_t count = pw->end_sample - pw->first_sample;
        // A room taken anew is cleared whole; after that the change tasks
        // clear what the coding of each segment marked in it.
        const int64_t held = pw->kept_changes.bytes;
        pw->changes = static_cast<int8_t *>(kept(pw->kept_changes, count));
        if (pw->kept_changes.bytes != held)
            std::memset(pw->changes, 0, static_cast<size_t>(pw->kept_changes.bytes));
    }
    take_order_tables(pw->order, pw->elements);
    build_order(pw->order, pw->index, pw->elements);
    const int64_t stretch = pw->elements - pw->header;
    const int64_t bits = keyed_bits_between(shape, message_bits, pw->payload_at,
                                            pw->payload_at + stretch, &pw->message_first);
    fill_message(pw->message_store, bits);
    pw->message = pw->message_store;
}

// The segment costed, once split: without steering its costs go.
static void drop_costs()
{
    if (steering()) return;
    give_memory(pw->band_plus);
    give_memory(pw->band_minus);
    pw->band_plus = pw->band_minus = nullptr;
    pw->coins = nullptr; // in the kept room
}

static void drop_task(int64_t, int32_t)
{
    drop_costs();
}

// Side stages a hide's segment adds (open_segment).
constexpr int64_t side_stages = 3;

// Segment w, described, as the segment to cost next: room for its costs and
// elements, its coins, order and message. Adds to the side chain its costing,
// its split and with steering its first pass with the marking of the later
// passes' elements (those need nothing of the segment coded meanwhile), without
// it the giving back of its costs: side_stages in all.
static void open_segment(segment_work &w)
{
    pw = &w;
    // older than the passes coded meanwhile: the next passes wait for it
    const int64_t age = w.rank - 2;
    const int64_t costing = read_for_costs();
    const int64_t splitting = take_elements();
    prepare_coding();
    pool_stage costs = stage_of(cost_task, costing);
    costs.age = age;
    chain_add(chain_side, costs);
    // A split task writes a run of tiles of every offset: a cache line of the
    // slots' parities and directions holds the runs of four tasks in a row.
    pool_stage split = stage_of(gather_task, splitting);
    split.spread = 4;
    split.age = age;
    chain_add(chain_side, split);
    if (!steering()) {
        pool_stage drop = stage_of(drop_task, 1);
        drop.age = age;
        chain_add(chain_side, drop);
        return;
    }
    const int64_t header = w.header > 0 ? 1 : 0;
    const int64_t per_pass = w.blocks / keyed_passes;
    cw = &w;
    embed_from = 0;
    pool_stage first = stage_of(embed_task, header + w.blocks);
    first.split = header + per_pass;
    first.then = mark_task;
    first.age = age;
    chain_add(chain_side, first);
}

int64_t keyed_hide(int64_t plain_length, next_block_fn *walker)
{
    start_run();
    if (plain_length > keyed_room(shape))
        fatal(exit_capacity, "Error: Capacity of media file exhausted.\n");
    const int64_t sealed = keyed_sealed_bytes(plain_length);
    uint8_t salt[seal_salt_bytes];
    seal_fresh_salt(salt);
    seal_derive_key(salt); // before the buffers: its memory is given back first
    map_samples(walker);
    pool_start();
    take_scratch();
    order_segments();
    const int64_t most = segment_elements_most();
    take_rooms(slot, shape.segments < 2 ? 1 : 2,
               element_room_bytes(segment_slots_most(), most, most + shape.salt));
    uint8_t sealed_header[seal_header_sealed];
    seal_header(plain_length, shape.samples, sealed_header);
    for (segment_work &w : slot) {
        spread_bytes(sealed_header, seal_header_sealed, w.header_bits);
        w.message_store =
            static_cast<uint8_t *>(take_memory(static_cast<size_t>(keyed_segment_most)));
    }
    message_bits = 8 * sealed;
    chunk_plain = static_cast<uint8_t *>(take_memory(static_cast<size_t>(keyed_chunk_plain)));
    seal_lock(chunk_plain, static_cast<size_t>(keyed_chunk_plain));
    chunk_sealed = static_cast<uint8_t *>(
        take_memory(static_cast<size_t>(keyed_chunk_plain + keyed_chunk_tag)));
    chunk_index = 0;
    chunk_bytes_held = 0;
    sealed_pos = 0;
    plain_left = plain_length;
    message_bit = 0;
    std::rewind(payload_file);

    // The segments in the key's order, in a pipeline of one run of the
    // workers: while one is coded (its later passes on a main chain, then its
    // flips applied and written back on the writing chain), the next one, read
    // before the first is written back, is costed, split into elements and
    // (with steering) coded in its first pass (the side chain), and then
    // coded on the other main chain. So every segment's costs see the
    // file as it was before the segment in front of it was written, on any
    // number of threads. The main thread prepares a segment, between the
    // write of the one two ahead of it and its costing, while the workers go on.
    const int64_t main_stages = steering() ? 2 * keyed_passes - 2 : 1;
    cw = nullptr;
    pool_open();
    describe_segment(slot[0], segment_at[0], 0);
    open_segment(slot[0]);
    for (int64_t r = 0; r < shape.segments; ++r) {
        show_spinner();
        segment_work *coding = &slot[r % 2];
        segment_work *next = r + 1 < shape.segments ? &slot[(r + 1) % 2] : nullptr;
        cw = coding;
        pw = next;
        const int64_t header = cw->header > 0 ? 1 : 0;
        const int64_t per_pass = cw->blocks / keyed_passes;
        // its side stages done: costed, split (and in its first pass)
        const int64_t prepared = side_stages * (r + 1);
        embed_from = 0;
        steer_pass = 0;
        const int32_t passes = chain_main + static_cast<int32_t>(r % 2);
        if (steering())
            for (int64_t p = 1; p < keyed_passes; ++p) {
                steer_pass = p;
                embed_from = 0;
                pool_stage steer = stage_of(steer_task, pass_tasks(*cw));
                steer.age = r;
                if (p == 1) {
                    steer.after_chain = chain_side;
                    steer.after = prepared;
                }
                chain_add(passes, steer);
                embed_from = header + p * per_pass;
                pool_stage pass = stage_of(embed_task, per_pass);
                pass.age = r;
                chain_add(passes, pass);
            }
        else {
            pool_stage all = stage_of(embed_task, header + cw->blocks);
            all.after_chain = chain_side;
            all.after = prepared;
            all.age = r;
            chain_add(passes, all);
        }
        embed_from = 0;
        steer_pass = 0;
        // The flips applied, and written back once the next segment's costs
        // have read the file.
        pool_stage flips = stage_of(change_task, pass_tasks(*cw));
        flips.after_chain = passes;
        flips.after = main_stages * (r / 2 + 1);
        flips.age = r;
        chain_add(chain_write, flips);
        pool_stage write = stage_of(write_task, 1);
        write.age = r;
        write.after_chain = chain_side;
        write.after = next != nullptr ? prepared + 1 : 0;
        chain_add(chain_write, write);
        if (r > 0) {
            // the segment before written back: its slot takes the next one
            pool_wait(chain_write, 2 * r);
            if (write_failed || io_failed) {
                if (io_failed) fail_eof(); // a cost task's read came up short
                fail_write();
            }
            segment_work &done = slot[(r - 1) % 2];
            uint8_t *store = done.message_store;
            give_segment(done);
            done.message_store = store;
        }
        if (next != nullptr) {
            // the cost tasks' workspaces are the next segment's once this
            // one's costs are in (before the first write, the rest waits)
            pool_wait(chain_side, side_stages * r + 1);
            describe_segment(*next, segment_at[r + 1],
                             coding->payload_at + coding->elements - coding->header);
            open_segment(*next);
        }
    }
    pool_wait(chain_write, 2 * shape.segments);
    pool_close();
    if (io_failed) fail_eof();
    if (write_failed) fail_write();
    {
        segment_work &last = slot[(shape.segments - 1) % 2];
        uint8_t *store = last.message_store;
        give_segment(last);
        last.message_store = store;
    }
    give_cost_workspaces();
    cw = pw = nullptr;
    embed_salt(salt);
    seal_wipe();
    keyed_reset();
    return sealed;
}

// ---- Extracting ------------------------------------------------------------------

[[noreturn]] static void no_hidden_data()
{
    seal_wipe();
    hint_no_hidden_data();
    fatal(exit_no_hidden_data, "Error: File seems not to contain hidden data.\n");
}

// The parities of the elements among the samples [from, to) of w (relative
// to its first), read from the file into buffer, to parity in element order;
// 0 when the file came up short.
static int32_t read_parities(const segment_work &w, int64_t from, int64_t to, uint8_t *buffer,
                             uint8_t *parity)
{
    if (!move_samples(w.first_sample + from, to - from, buffer, 0)) return 0;
    const int32_t mapped = carrier_mapped;
    const int64_t width = sample_width;
    int64_t j = salt_before(w.first_sample + from);
    int64_t e = 0;
    for (int64_t i = from; i < to;) {
        const int64_t salt_at = j < shape.salt ? salt_pos[j] - w.first_sample : to;
        const int64_t end = salt_at < to ? salt_at : to;
        const uint8_t *low = buffer + (i - from) * width;
        if (mapped)
            for (int64_t k = 0; k < end - i; ++k)
                parity[e + k] = entry_parity[low[k]];
        else if (width == 1)
            for (int64_t k = 0; k < end - i; ++k)
                parity[e + k] = low[k] & 1;
        else
            for (int64_t k = 0; k < end - i; ++k)
                parity[e + k] = low[2 * k] & 1;
        e += end - i;
        i = end;
        if (i < to) {
            ++i;
            ++j;
        }
    }
    return 1;
}

// The syndrome of visits [from, to) of w, m bits to out.
static void extract_span(const segment_work &w, worker_scratch &s, int64_t from, int64_t to,
                         int64_t m, uint8_t *out)
{
    keyed_gather_slots(w.order, from, to, w.parity, s.cover);
    stc_extract(s.cover, to - from, m, out);
}

// Extraction goes in waves of segments: while the payload blocks of one wave
// are decoded, the parities of the next one are read, both in one job, and
// the main thread unseals the decoded wave in order.
static segment_work *wave;                       // two groups of wave_count / 2 segments
static int64_t wave_count;                       // entries of wave
static segment_work *reading;                    // the group whose parities are read, and
static int64_t reading_count;                    // its segments
static segment_work *decoding;                   // the group whose blocks are decoded, and
static int64_t decoding_count;                   // its segments
static int64_t reading_first[threads_most + 1];  // first read task of each segment
static int64_t decoding_first[threads_most + 1]; // first block task of each segment

// The segment of a group holding task t, where first[i] is the first task of segment i.
static int64_t task_segment(const int64_t *first, int64_t count, int64_t t)
{
    int64_t i = 0;
    while (i + 1 < count && first[i + 1] <= t)
        ++i;
    return i;
}

// Task t of reading the parities of the group being read: one tile group of one segment.
static void read_task(int64_t t, int32_t worker)
{
    const int64_t i = task_segment(reading_first, reading_count, t);
    segment_work &w = reading[i];
    worker_scratch &s = scratch[worker];
    int64_t g0 = 0, g1 = 0, from = 0, to = 0;
    split_range(w, t - reading_first[i], split_tiles(w), &g0, &g1, &from, &to);
    if (!read_parities(w, from, to, s.read, s.stego)) {
        io_failed = 1;
        return;
    }
    to_slots(w, g0, g1, s.stego, w.parity);
}

// Task t of decoding the group being decoded: one payload block of one segment.
static void decode_task(int64_t t, int32_t worker)
{
    const int64_t i = task_segment(decoding_first, decoding_count, t);
    const segment_work &w = decoding[i];
    int64_t from = 0, to = 0, at = 0;
    block_span(w, t - decoding_first[i], &from, &to);
    const int64_t m = keyed_bits_between(shape, message_bits, w.payload_at + from - w.header,
                                         w.payload_at + to - w.header, &at);
    int64_t first = 0;
    keyed_bits_between(shape, message_bits, w.payload_at, w.payload_at, &first);
    extract_span(w, scratch[worker], from, to, m, w.found + (at - first));
}

// Segment w, described, before its parities are read: their room and its order.
static void take_reading(segment_work &w)
{
    const int64_t need = w.rows * w.tiles;
    if (need > w.room_bytes) {
        give_memory(w.room);
        w.room = static_cast<uint8_t *>(take_memory(static_cast<size_t>(need)));
        w.room_bytes = need;
    }
    w.parity = w.room;
    take_order_tables(w.order, w.elements);
    build_order(w.order, w.index, w.elements);
}

// Segment w, its parities read, before its blocks are decoded: room for its payload bits.
static void take_decoding(segment_work &w)
{
    w.found_bits = keyed_bits_between(shape, message_bits, w.payload_at,
                                      w.payload_at + w.elements - w.header, nullptr);
    w.found = static_cast<uint8_t *>(take_memory(static_cast<size_t>(w.found_bits) + 1));
}

static int64_t count_tasks(segment_work *group, int64_t count, int64_t *first, int32_t blocks)
{
    first[0] = 0;
    for (int64_t i = 0; i < count; ++i)
        first[i + 1] =
            first[i] + (blocks ? group[i].blocks : split_tasks(group[i], split_tiles(group[i])));
    return first[count];
}

// Unsealing the chunks in order: bytes of the sealed payload come in, and each
// whole chunk is opened and its plain bytes written.
static int64_t unseal_got;  // sealed bytes in chunk_sealed
static int64_t unseal_left; // sealed bytes still to come

static void unseal_byte(uint8_t byte)
{
    chunk_sealed[unseal_got++] = byte;
    --unseal_left;
    if (unseal_got == keyed_chunk_plain + keyed_chunk_tag || unseal_left == 0) {
        const size_t plain = static_cast<size_t>(unseal_got - keyed_chunk_tag);
        if (!open_chunk(chunk_index++, chunk_sealed, static_cast<size_t>(unseal_got), chunk_plain))
            no_hidden_data();
        if (plain > 0 && std::fwrite(chunk_plain, 1, plain, payload_file) != plain) fail_write();
        unseal_got = 0;
    }
}

static void unseal_bits(const uint8_t *bits, int64_t n)
{
    int64_t i = 0;
    // Bit by bit up to a whole byte, then byte by byte, then the rest.
    for (; i < n && message_bit != 0; ++i) {
        message_byte = static_cast<uint8_t>(message_byte | bits[i] << message_bit);
        if (++message_bit < 8) continue;
        unseal_byte(message_byte);
        message_byte = 0;
        message_bit = 0;
    }
    for (; i + 8 <= n; i += 8) {
        const uint8_t *b = bits + i;
        unseal_byte(static_cast<uint8_t>(b[0] | b[1] << 1 | b[2] << 2 | b[3] << 3 | b[4] << 4 |
                                         b[5] << 5 | b[6] << 6 | b[7] << 7));
    }
    for (; i < n; ++i) {
        message_byte = static_cast<uint8_t>(message_byte | bits[i] << message_bit);
        if (++message_bit < 8) continue;
        unseal_byte(message_byte);
        message_byte = 0;
        message_bit = 0;
    }
}

// Salt samples per task of reading them: 64 tasks at most.
static int64_t salt_per_task()
{
    return (shape.salt + 63) / 64;
}

// Task t of reading the salt samples' parities.
static void salt_task(int64_t t, int32_t)
{
    const int64_t per = salt_per_task();
    const int64_t end = (t + 1) * per < shape.salt ? (t + 1) * per : shape.salt;
    for (int64_t j = t * per; j < end; ++j) {
        uint8_t b[2];
        if (!move_samples(salt_pos[j], 1, b, 0)) {
            io_failed = 1;
            return;
        }
        salt_parity[j] = parity_of(b[0]);
    }
}

int64_t keyed_extract(next_block_fn *walker)
{
    start_run();
    uint8_t salt[seal_salt_bytes] = {};
    if (shape.usable) {
        map_samples(walker);
        pool_start();
        // The salt: the syndrome of its samples' parities.
        pool_run(salt_task, (shape.salt + salt_per_task() - 1) / salt_per_task());
        if (io_failed) fail_eof();
        uint8_t bits[keyed_salt_bits];
        uint8_t *ordered = scratch_salt_parities();
        stc_extract(ordered, shape.salt, keyed_salt_bits, bits);
        give_memory(ordered);
        pack_bits(bits, keyed_salt_bits, salt);
    }
    seal_derive_key(salt); // also where nothing can be found: the same time either way
    if (!shape.usable) no_hidden_data();
    take_scratch();
    order_segments();
    const int64_t per_wave = pool_size;
    wave_count = 2 * per_wave;
    wave = static_cast<segment_work *>(
        take_zeroed(static_cast<size_t>(wave_count), sizeof(segment_work)));
    // Ranks 1 .. per_wave go to the second group, the next ones to the first
    // (whose first entry holds the first segment), and so on.
    const int64_t later = shape.segments - 1;
    const int64_t first_group = later - per_wave < per_wave ? later - per_wave : per_wave;
    take_rooms(wave, first_group > 1 ? first_group : 1, segment_slots_most());
    if (later > 0)
        take_rooms(wave + per_wave, later < per_wave ? later : per_wave, segment_slots_most());

    // The header, at the start of the first segment in the key's order: that
    // segment alone is the first wave.
    segment_work &head = wave[0];
    describe_segment(head, segment_at[0], 0);
    take_reading(head);
    reading = wave;
    reading_count = 1;
    pool_run(read_task, count_tasks(reading, 1, reading_first, 0));
    if (io_failed) fail_eof();
    extract_span(head, scratch[0], 0, head.header, keyed_header_bits, head.header_bits);
    uint8_t sealed_header[seal_header_sealed];
    pack_bits(head.header_bits, keyed_header_bits, sealed_header);
    const int64_t plain = open_header(sealed_header, shape.samples);
    if (plain < 0 || plain > keyed_room(shape)) no_hidden_data();
    const int64_t sealed = keyed_sealed_bytes(plain);
    message_bits = 8 * sealed;

    chunk_plain = static_cast<uint8_t *>(take_memory(static_cast<size_t>(keyed_chunk_plain)));
    seal_lock(chunk_plain, static_cast<size_t>(keyed_chunk_plain));
    chunk_sealed = static_cast<uint8_t *>(
        take_memory(static_cast<size_t>(keyed_chunk_plain + keyed_chunk_tag)));
    chunk_index = 0;
    unseal_got = 0;
    unseal_left = sealed;
    message_byte = 0;
    message_bit = 0;

    take_decoding(head);
    decoding = wave;
    decoding_count = 1;
    int64_t payload_at = head.elements - head.header;
    int64_t next = 1; // rank of the next segment to read
    while (decoding_count > 0) {
        show_spinner();
        reading = decoding == wave ? wave + per_wave : wave;
        reading_count = 0;
        while (reading_count < per_wave && next < shape.segments && unseal_left > 0) {
            segment_work &w = reading[reading_count++];
            describe_segment(w, segment_at[next++], payload_at);
            payload_at += w.elements;
            take_reading(w);
        }
        const int64_t blocks = count_tasks(decoding, decoding_count, decoding_first, 1);
        const int64_t reads = count_tasks(reading, reading_count, reading_first, 0);
        pool_run_both(decode_task, blocks, read_task, reads);
        if (io_failed) fail_eof();
        for (int64_t i = 0; i < decoding_count; ++i) {
            segment_work &w = decoding[i];
            if (unseal_left > 0) unseal_bits(w.found, w.found_bits);
            give_segment(w);
        }
        for (int64_t i = 0; i < reading_count; ++i)
            take_decoding(reading[i]);
        decoding = reading;
        decoding_count = reading_count;
    }
    if (unseal_left != 0) no_hidden_data();
    seal_wipe();
    keyed_reset();
    payload_remaining = 0;
    return sealed;
}

void keyed_reset()
{
    pool_stop();
    give_scratch();
    for (segment_work &w : slot) {
        give_segment(w);
        give_memory(w.message_store);
        give_memory(w.room);
        give_kept(w.kept_samples);
        give_kept(w.kept_plus);
        give_kept(w.kept_minus);
        give_kept(w.kept_changes);
        w = segment_work{};
    }
    cw = pw = nullptr;
    embed_from = 0;
    steer_pass = 0;
    give_memory(runs);
    runs = nullptr;
    runs_held = 0;
    media_fd = -1;
    io_failed = 0;
    write_failed = 0;
    give_memory(salt_pos);
    give_memory(salt_parity);
    give_memory(salt_cost);
    give_memory(salt_dir);
    give_memory(salt_value);
    give_memory(salt_order);
    salt_order = nullptr;
    salt_pos = nullptr;
    salt_parity = nullptr;
    salt_cost = nullptr;
    salt_dir = nullptr;
    salt_value = nullptr;
    give_memory(rank_of);
    give_memory(segment_at);
    rank_of = segment_at = nullptr;
    if (chunk_plain != nullptr) seal_unlock(chunk_plain, static_cast<size_t>(keyed_chunk_plain));
    give_memory(chunk_plain);
    give_memory(chunk_sealed);
    chunk_plain = chunk_sealed = nullptr;
    if (wave != nullptr) {
        for (int64_t i = 0; i < wave_count; ++i) {
            give_segment(wave[i]);
            give_memory(wave[i].room);
        }
        give_memory(wave);
        wave = nullptr;
    }
    wave_count = 0;
    reading = decoding = nullptr;
    reading_count = decoding_count = 0;
    for (int64_t i = 0; i <= threads_most; ++i)
        reading_first[i] = decoding_first[i] = 0;
    message_bits = 0;
    shape = keyed_shape{};
}

} // namespace nimbrook
