// Sealing and unsealing of the payload under a passphrase. The stored form:
//
//   offset      bytes           content
//   0           16              salt of the key derivation (random per hide)
//   16          24              header of the encrypted stream (random per hide)
//   40          65536 + 17      chunk 1 .. n-1: 65536 payload bytes, encrypted and tagged
//   ...         r + 17          chunk n: the last r = plain % 65536 bytes, tagged final
//
// Owns pwhash_cheap (a harness hook), the key (seal_key), the stream state
// (seal_state) and the chunk buffers of both directions (plain_buf,
// stored_buf, unseal_lead_buf), and the unsealing stream's state between
// writes: unseal_out, unseal_phase, unseal_have and unseal_accepted (put back
// by seal_reset).
#include "front/seal.h"
#include "base/console.h"
#include "base/harness.h"
#include "base/state.h"
#include "front/passphrase.h"

#include <cstring>

#if NIMBROOK_HAVE_SODIUM
#include <sodium.h>
#endif

namespace nimbrook
{

int32_t pwhash_cheap;

// The unsealing stream between two writes: where authenticated payload bytes
// go, how far the stored bytes have come (a value of unseal_phase_t), the
// stored bytes held of the lead or of the current chunk, and the event told
// when the first chunk authenticates (nullptr once told).
static FILE *unseal_out;
static int32_t unseal_phase;
static size_t unseal_have;
static event_fn unseal_accepted;

void seal_reset()
{
    unseal_out = nullptr;
    unseal_phase = 0;
    unseal_have = 0;
    unseal_accepted = nullptr;
}

int64_t sealed_length(int64_t plain)
{
    const int64_t chunks = plain / seal_chunk_plain + 1;
    return seal_salt_bytes + seal_header_bytes + plain + chunks * seal_tag_bytes;
}

int64_t largest_sealable(int64_t stored)
{
    int64_t plain = stored - sealed_length(0);
    if (plain < 0) return -1;
    // sealed_length grows by at least 1 a byte: one step down by the excess
    // lands at or below the answer, and the rest is a few steps up.
    if (sealed_length(plain) > stored) plain -= sealed_length(plain) - stored;
    while (sealed_length(plain + 1) <= stored)
        ++plain;
    return plain;
}

#if NIMBROOK_HAVE_SODIUM

static_assert(crypto_pwhash_argon2id_SALTBYTES == seal_salt_bytes);
static_assert(crypto_secretstream_xchacha20poly1305_HEADERBYTES == seal_header_bytes);
static_assert(crypto_secretstream_xchacha20poly1305_ABYTES == seal_tag_bytes);

constexpr size_t chunk_plain = static_cast<size_t>(seal_chunk_plain);
constexpr size_t chunk_stored = chunk_plain + static_cast<size_t>(seal_tag_bytes);
constexpr size_t lead_bytes = static_cast<size_t>(seal_salt_bytes + seal_header_bytes);

// Scratch, each filled before it is read and wiped after use: the key, the
// stream state of the one direction of the run, and one chunk either way.
static uint8_t seal_key[crypto_secretstream_xchacha20poly1305_KEYBYTES];
static crypto_secretstream_xchacha20poly1305_state seal_state;
static uint8_t plain_buf[chunk_plain];
static uint8_t stored_buf[chunk_stored]; // valid for unseal_have bytes while unsealing

// Values of unseal_phase.
enum : int32_t { unseal_lead = 0, unseal_chunks = 1, unseal_ended = 2 };
static uint8_t unseal_lead_buf[lead_bytes]; // salt and header, valid for unseal_have bytes

int32_t seal_available()
{
    return 1;
}

static void wipe_secrets()
{
    wipe_passphrase();
    sodium_memzero(seal_key, sizeof seal_key);
    sodium_memzero(&seal_state, sizeof seal_state);
    sodium_memzero(plain_buf, sizeof plain_buf);
}

static void start_sodium()
{
    if (sodium_init() < 0) fail_memory();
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
    if (failed != 0) {
        wipe_secrets();
        fail_memory();
    }
}

// A write to the sealed copy failed: the secrets go, and the copy with them.
[[noreturn]] static void fail_sealing(FILE *sealed)
{
    wipe_secrets();
    std::fclose(sealed);
    fail_write();
}

int64_t seal_payload(int64_t plain_length)
{
    start_sodium();
    uint8_t lead[lead_bytes];
    randombytes_buf(lead, static_cast<size_t>(seal_salt_bytes));
    derive_key(lead);
    crypto_secretstream_xchacha20poly1305_init_push(&seal_state, lead + seal_salt_bytes, seal_key);
    sodium_memzero(seal_key, sizeof seal_key);

    FILE *sealed = std::tmpfile();
    if (sealed == nullptr) {
        wipe_secrets();
        fatal(exit_temp_file, "Error: Unable to open temporary file");
    }
    if (std::fwrite(lead, 1, sizeof lead, sealed) != sizeof lead) fail_sealing(sealed);
    std::rewind(payload_file);
    int64_t left = plain_length;
    for (;;) {
        const size_t n = left < seal_chunk_plain ? static_cast<size_t>(left) : chunk_plain;
        if (n > 0 && std::fread(plain_buf, 1, n, payload_file) != n) {
            wipe_secrets();
            std::fclose(sealed);
            fatal(exit_past_end, "Error: Reading past end of data to hide.\n");
        }
        left -= static_cast<int64_t>(n);
        // A full chunk is never the last: the payload ends with a shorter one.
        const uint8_t tag = n < chunk_plain ? crypto_secretstream_xchacha20poly1305_TAG_FINAL
                                            : crypto_secretstream_xchacha20poly1305_TAG_MESSAGE;
        crypto_secretstream_xchacha20poly1305_push(&seal_state, stored_buf, nullptr, plain_buf, n,
                                                   nullptr, 0, tag);
        if (std::fwrite(stored_buf, 1, n + seal_tag_bytes, sealed) != n + seal_tag_bytes)
            fail_sealing(sealed);
        if (n < chunk_plain) break;
    }
    wipe_secrets();
    if (std::fflush(sealed) != 0) fail_sealing(sealed);
    std::fclose(payload_file);
    payload_file = sealed;
    return sealed_length(plain_length);
}

// Every way that stored bytes fail to open ends the same way as a file
// without hidden data, so that a wrong passphrase tells nothing more.
[[noreturn]] static void reject_stored()
{
    wipe_secrets();
    unseal_phase = unseal_ended;
    hint_no_hidden_data();
    fatal(exit_no_hidden_data, "Error: File seems not to contain hidden data.\n");
}

// Salt and header are in: the key, then the stream state.
static void open_lead()
{
    derive_key(unseal_lead_buf);
    const int bad = crypto_secretstream_xchacha20poly1305_init_pull(
        &seal_state, unseal_lead_buf + seal_salt_bytes, seal_key);
    sodium_memzero(seal_key, sizeof seal_key);
    if (bad != 0) reject_stored();
    unseal_phase = unseal_chunks;
}

// Authenticates the n stored bytes of stored_buf as the next chunk, then
// writes its payload bytes.
static void open_chunk(size_t n)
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
    // The hidden data are there once a chunk authenticates, not before: an
    // output written in place keeps its old bytes until then.
    const event_fn accepted = unseal_accepted;
    unseal_accepted = nullptr;
    if (accepted != nullptr) accepted();
    const size_t m = static_cast<size_t>(got);
    if (m > 0 && std::fwrite(plain_buf, 1, m, unseal_out) != m) fail_write();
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
                unseal_have = 0;
            }
            continue;
        }
        if (unseal_phase == unseal_ended) reject_stored(); // bytes after the final chunk
        if (collect(stored_buf, chunk_stored, &p, &left)) {
            open_chunk(chunk_stored);
            unseal_have = 0;
        }
    }
    return static_cast<ssize_t>(size);
}

// Close function of the unsealing stream: the output goes with it, unless
// close_unsealing_stream has taken it back.
static int unseal_close(void *)
{
    wipe_secrets();
    FILE *out = unseal_out;
    unseal_out = nullptr;
    if (out == nullptr) return 0;
    return std::fclose(out) == 0 ? 0 : -1;
}

FILE *close_unsealing_stream(FILE *stream)
{
    FILE *out = unseal_out;
    unseal_out = nullptr;
    if (std::fclose(stream) != 0) fail_write();
    return out;
}

FILE *open_unsealing_stream(FILE *out, event_fn accepted)
{
    start_sodium();
    unseal_out = out;
    unseal_accepted = accepted;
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
        open_chunk(unseal_have);
    else if (unseal_have != 0)
        reject_stored();
    if (unseal_phase != unseal_ended) reject_stored(); // no final chunk
    unseal_have = 0;
}

#else // built without libsodium: the driver refuses -p before any of these

int32_t seal_available()
{
    return 0;
}

int64_t seal_payload(int64_t plain_length)
{
    fatal(exit_bad_switch, "Error: No passphrase support (-p): built without libsodium.\n");
}

FILE *open_unsealing_stream(FILE *, event_fn)
{
    fatal(exit_bad_switch, "Error: No passphrase support (-p): built without libsodium.\n");
}

void finish_unsealing(FILE *) {}

FILE *close_unsealing_stream(FILE *stream)
{
    return stream;
}

#endif

} // namespace nimbrook
