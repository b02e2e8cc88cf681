// Sealing and unsealing of the payload under a passphrase. The stored form:
//
//   offset      bytes           content
//   0           16              salt of the key derivation (random per hide)
//   16          24              header of the encrypted stream (random per hide)
//   40          65536 + 17      chunk 1 .. n-1: 65536 payload bytes, encrypted and tagged
//   ...         r + 17          chunk n: the last r = plain % 65536 bytes, tagged final
//
// The layout is known only to the routines marked "layout" below (the lead,
// one chunk each way); the rest (collecting stored bytes into chunks, staging,
// writing, wiping) works on whole chunks and does not depend on it.
//
// Owns pwhash_cheap (a harness hook), the key, the stream state and the chunk
// buffers of both directions (locked in memory, wiped after use), and the
// unsealing stream's state between writes: unseal_out, unseal_stage,
// unseal_phase, unseal_have and key_kept (put back by seal_reset).
#include "front/seal.h"
#include "base/console.h"
#include "base/scratch.h"
#include "base/state.h"
#include "front/passphrase.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#if NIMBROOK_HAVE_SODIUM
#include <sodium.h>
#endif

namespace nimbrook
{

int32_t pwhash_cheap;

// The unsealing stream between two writes: the descriptor authenticated
// payload bytes go to (-1 when staged), the scratch file taking the stored
// bytes of a staged stream (or nullptr), how far the stored bytes have come (a
// value of unseal_phase_t), the stored bytes held of the lead or of the
// current chunk, and 1 while the key stays for unseal_staged.
static int unseal_out = -1;
static FILE *unseal_stage;
static int32_t unseal_phase;
static size_t unseal_have;
static int32_t key_kept;

// Values of unseal_phase.
enum unseal_phase_t : int32_t { unseal_lead = 0, unseal_chunks = 1, unseal_ended = 2 };

void seal_reset()
{
    unseal_out = -1;
    unseal_stage = nullptr;
    unseal_phase = unseal_lead;
    unseal_have = 0;
    key_kept = 0;
}

int64_t sealed_length(int64_t plain)
{
    const int64_t chunks = plain / seal_chunk_plain + 1;
    return seal_salt_bytes + seal_header_bytes + plain + chunks * seal_tag_bytes;
}

#if NIMBROOK_HAVE_SODIUM

static_assert(crypto_pwhash_argon2id_SALTBYTES == seal_salt_bytes);
static_assert(crypto_secretstream_xchacha20poly1305_HEADERBYTES == seal_header_bytes);
static_assert(crypto_secretstream_xchacha20poly1305_ABYTES == seal_tag_bytes);

constexpr size_t chunk_plain = static_cast<size_t>(seal_chunk_plain);
constexpr size_t chunk_stored = chunk_plain + static_cast<size_t>(seal_tag_bytes);
constexpr size_t lead_bytes = static_cast<size_t>(seal_salt_bytes + seal_header_bytes);

// Scratch, each filled before it is read and wiped after use: the key, the
// stream state of the one direction of the run, and one chunk either way. The
// secret ones sit on pages of their own, locked so that they never reach swap
// and left out of core dumps.
alignas(4096) static uint8_t seal_key[crypto_secretstream_xchacha20poly1305_KEYBYTES];
alignas(4096) static crypto_secretstream_xchacha20poly1305_state seal_state;
alignas(4096) static uint8_t plain_buf[chunk_plain];
static uint8_t stored_buf[chunk_stored];    // valid for unseal_have bytes while unsealing
static uint8_t unseal_lead_buf[lead_bytes]; // salt and header, valid for unseal_have bytes

int32_t seal_available()
{
    return 1;
}

// The stream's secrets go; the key stays while key_kept says it must.
static void wipe_stream()
{
    wipe_passphrase();
    if (!key_kept) sodium_memzero(seal_key, sizeof seal_key);
    sodium_memzero(&seal_state, sizeof seal_state);
    sodium_memzero(plain_buf, sizeof plain_buf);
}

void seal_wipe()
{
    key_kept = 0;
    wipe_stream();
}

static void start_sodium()
{
    if (sodium_init() < 0) fail_memory();
    // Best effort: a low limit on locked memory leaves the buffers unlocked.
    (void)sodium_mlock(seal_key, sizeof seal_key);
    (void)sodium_mlock(&seal_state, sizeof seal_state);
    (void)sodium_mlock(plain_buf, sizeof plain_buf);
}

// Zeros over the stack below the caller's frame, where a call just made (the
// key derivation) left its working values.
__attribute__((noinline)) static void wipe_stack_below()
{
    uint8_t area[65536];
    sodium_memzero(area, sizeof area);
    __asm__ __volatile__("" : : "r"(area) : "memory");
}

// The key from the passphrase and salt (Argon2id, the library's interactive
// limits: 64 MiB); the passphrase is wiped. Failure means the memory was not there.
static void derive_key(const uint8_t *salt)
{
    const unsigned long long ops = pwhash_cheap ? crypto_pwhash_argon2id_OPSLIMIT_MIN
                                                : crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE;
    const size_t mem = pwhash_cheap ? crypto_pwhash_argon2id_MEMLIMIT_MIN
                                    : crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE;
    const int failed =
        crypto_pwhash(seal_key, sizeof seal_key, passphrase_text(), passphrase_length(), salt, ops,
                      mem, crypto_pwhash_ALG_ARGON2ID13);
    wipe_passphrase();
    wipe_stack_below();
    if (failed != 0) {
        seal_wipe();
        fail_memory();
    }
}

// A write to the sealed copy failed: the secrets go, and the copy with them.
[[noreturn]] static void fail_sealing(FILE *sealed)
{
    seal_wipe();
    std::fclose(sealed);
    fail_write();
}

// Ends a sealing run that could not read its payload.
[[noreturn]] static void fail_sealing_read(FILE *sealed, int32_t status, const char *message)
{
    seal_wipe();
    std::fclose(sealed);
    fatal(status, message);
}

// Layout: a fresh salt and header, the key and the pushing stream state; the
// lead goes to sealed.
static void seal_lead(FILE *sealed)
{
    uint8_t lead[lead_bytes];
    randombytes_buf(lead, static_cast<size_t>(seal_salt_bytes));
    derive_key(lead);
    crypto_secretstream_xchacha20poly1305_init_push(&seal_state, lead + seal_salt_bytes, seal_key);
    sodium_memzero(seal_key, sizeof seal_key);
    if (std::fwrite(lead, 1, sizeof lead, sealed) != sizeof lead) fail_sealing(sealed);
}

// Layout: the n payload bytes of plain_buf as the next chunk, the final one
// when it is shorter than a whole chunk; its stored bytes go to sealed.
static void seal_chunk(size_t n, FILE *sealed)
{
    // A full chunk is never the last: the payload ends with a shorter one.
    const uint8_t tag = n < chunk_plain ? crypto_secretstream_xchacha20poly1305_TAG_FINAL
                                        : crypto_secretstream_xchacha20poly1305_TAG_MESSAGE;
    crypto_secretstream_xchacha20poly1305_push(&seal_state, stored_buf, nullptr, plain_buf, n,
                                               nullptr, 0, tag);
    if (std::fwrite(stored_buf, 1, n + seal_tag_bytes, sealed) != n + seal_tag_bytes)
        fail_sealing(sealed);
}

// Reads up to want bytes from in into plain_buf; fewer only at the end of the
// input, which sets *ended (a terminal is not read again after its Ctrl-D).
static size_t read_plain(int in, size_t want, int32_t *ended, FILE *sealed)
{
    size_t got = 0;
    while (got < want && !*ended) {
        const ssize_t n = read(in, plain_buf + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            fail_sealing_read(sealed, exit_past_end, "Error: Cannot read the data to hide.\n");
        if (n == 0) *ended = 1;
        got += static_cast<size_t>(n);
    }
    return got;
}

FILE *seal_payload(int in, int64_t length, int64_t limit, int64_t *plain_length)
{
    start_sodium();
    FILE *sealed = open_scratch();
    if (sealed == nullptr) {
        seal_wipe();
        fatal(exit_temp_file, "Error: Unable to open temporary file");
    }
    seal_lead(sealed);
    int64_t total = 0;
    int32_t ended = 0;
    for (;;) {
        size_t want = chunk_plain;
        if (length >= 0 && length - total < seal_chunk_plain)
            want = static_cast<size_t>(length - total);
        const size_t n = read_plain(in, want, &ended, sealed);
        if (length >= 0 && n < want)
            fail_sealing_read(sealed, exit_past_end, "Error: Reading past end of data to hide.\n");
        total += static_cast<int64_t>(n);
        if (length < 0 && total > limit)
            fail_sealing_read(sealed, exit_capacity, "Error: Capacity of media file exhausted.\n");
        seal_chunk(n, sealed);
        if (n < chunk_plain) break;
    }
    seal_wipe();
    if (std::fflush(sealed) != 0) fail_sealing(sealed);
    *plain_length = total;
    return sealed;
}

// Every way that stored bytes fail to open ends the same way as a file
// without hidden data, so that a wrong passphrase tells nothing more.
[[noreturn]] static void reject_stored()
{
    seal_wipe();
    unseal_phase = unseal_ended;
    fatal(exit_no_hidden_data, "Error: File seems not to contain hidden data.\n");
}

// Layout: the pulling stream state from a stream header and the key.
static void start_pull(const uint8_t *header)
{
    if (crypto_secretstream_xchacha20poly1305_init_pull(&seal_state, header, seal_key) != 0)
        reject_stored();
    unseal_phase = unseal_chunks;
}

// Layout: salt and header are in: the key, derived once, then the stream state.
static void open_lead()
{
    derive_key(unseal_lead_buf);
    start_pull(unseal_lead_buf + seal_salt_bytes);
    if (!key_kept) sodium_memzero(seal_key, sizeof seal_key);
}

// Layout: authenticates the n stored bytes of stored_buf as the next chunk;
// its payload bytes are then in plain_buf, and their count is returned.
static size_t open_chunk(size_t n)
{
    if (unseal_phase != unseal_chunks || n < seal_tag_bytes) reject_stored();
    unsigned long long got = 0;
    uint8_t tag = 0;
    if (crypto_secretstream_xchacha20poly1305_pull(&seal_state, plain_buf, &got, &tag, stored_buf,
                                                   n, nullptr, 0) != 0)
        reject_stored();
    if (tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL)
        unseal_phase = unseal_ended;
    else if (tag != crypto_secretstream_xchacha20poly1305_TAG_MESSAGE)
        reject_stored();
    return static_cast<size_t>(got);
}

// Every byte of p to descriptor fd, straight from the locked buffer (no stream
// buffer holds a copy); a failure wipes the secrets and ends with status 13.
static void write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            seal_wipe();
            fail_write();
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Stored bytes to the stage, which only this run reads back.
static void stage_bytes(const uint8_t *p, size_t n)
{
    if (std::fwrite(p, 1, n, unseal_stage) != n) {
        seal_wipe();
        fail_write();
    }
}

// A whole chunk of n stored bytes is in stored_buf: it authenticates, then
// its payload bytes are written out, or its stored bytes staged (the payload
// bytes wiped at once).
static void take_chunk(size_t n)
{
    const size_t m = open_chunk(n);
    if (unseal_stage != nullptr) {
        sodium_memzero(plain_buf, m);
        stage_bytes(stored_buf, n);
    } else if (m > 0) {
        write_all(unseal_out, plain_buf, m);
    }
}

// Moves bytes from *p (with *left of them) into buffer behind the unseal_have
// already there, up to want in all; 1 when the buffer is then full.
static int32_t collect(uint8_t *buffer, size_t want, const uint8_t **p, size_t *left)
{
    const size_t take = *left < want - unseal_have ? *left : want - unseal_have;
    std::memcpy(buffer + unseal_have, *p, take);
    unseal_have += take;
    *p += take;
    *left -= take;
    return unseal_have == want;
}

// Write function of the unsealing stream: collects the lead and then whole
// chunks. The last chunk is shorter than a whole one, so a whole one can be
// opened as soon as it is in; the rest waits for finish_unsealing.
static ssize_t unseal_write(void *, const char *bytes, size_t size)
{
    if (fatal_started) return static_cast<ssize_t>(size);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(bytes);
    size_t left = size;
    while (left > 0) {
        if (unseal_phase == unseal_lead) {
            if (collect(unseal_lead_buf, lead_bytes, &p, &left)) {
                open_lead();
                if (unseal_stage != nullptr) stage_bytes(unseal_lead_buf, lead_bytes);
                unseal_have = 0;
            }
            continue;
        }
        if (unseal_phase == unseal_ended) reject_stored(); // bytes after the final chunk
        if (collect(stored_buf, chunk_stored, &p, &left)) {
            take_chunk(chunk_stored);
            unseal_have = 0;
        }
    }
    return static_cast<ssize_t>(size);
}

// Close function of the unsealing stream: the secrets go (a staged stream's
// key stays for unseal_staged); the output and the stage stay open.
static int unseal_close(void *)
{
    wipe_stream();
    unseal_out = -1;
    unseal_stage = nullptr;
    return 0;
}

void close_unsealing_stream(FILE *stream)
{
    if (std::fclose(stream) != 0) fail_write();
}

FILE *open_unsealing_stream(int out, FILE *stage)
{
    start_sodium();
    unseal_out = out;
    unseal_stage = stage;
    key_kept = stage != nullptr;
    unseal_phase = unseal_lead;
    unseal_have = 0;
    cookie_io_functions_t io = {};
    io.write = unseal_write;
    io.close = unseal_close;
    FILE *stream = fopencookie(nullptr, "wb", io);
    if (stream == nullptr) fail_memory();
    return stream;
}

void finish_unsealing(FILE *stream)
{
    if (std::fflush(stream) != 0) fail_write();
    if (unseal_phase == unseal_lead) reject_stored();
    if (unseal_phase == unseal_chunks)
        take_chunk(unseal_have);
    else if (unseal_have != 0)
        reject_stored();
    if (unseal_phase != unseal_ended) reject_stored(); // no final chunk
    unseal_have = 0;
}

void unseal_staged(FILE *stage, int out)
{
    if (std::fflush(stage) != 0 || fseeko(stage, 0, SEEK_SET) != 0) {
        seal_wipe();
        fail_write();
    }
    // The stage holds what authenticated a moment ago, in this run's own
    // nameless file: the same bytes open the same way.
    if (std::fread(unseal_lead_buf, 1, lead_bytes, stage) != lead_bytes) reject_stored();
    start_pull(unseal_lead_buf + seal_salt_bytes);
    key_kept = 0;
    sodium_memzero(seal_key, sizeof seal_key);
    while (unseal_phase != unseal_ended) {
        const size_t n = std::fread(stored_buf, 1, chunk_stored, stage);
        if (std::ferror(stage) != 0) {
            seal_wipe();
            fail_write();
        }
        const size_t m = open_chunk(n);
        if (m > 0) write_all(out, plain_buf, m);
    }
    seal_wipe();
}

#else // built without libsodium: the driver refuses -p before any of these

int32_t seal_available()
{
    return 0;
}

FILE *seal_payload(int, int64_t, int64_t, int64_t *)
{
    fatal(exit_bad_switch, "Error: No passphrase support (-p): built without libsodium.\n");
}

FILE *open_unsealing_stream(int, FILE *)
{
    fatal(exit_bad_switch, "Error: No passphrase support (-p): built without libsodium.\n");
}

void finish_unsealing(FILE *) {}

void close_unsealing_stream(FILE *) {}

void unseal_staged(FILE *, int) {}

void seal_wipe() {}

#endif

} // namespace nimbrook
