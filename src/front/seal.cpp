// The cryptography of -p. Owns pwhash_cheap and seal_test_salt (harness
// hooks) and the run's key (run_key and run_key_held, wiped after use and by
// seal_reset).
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
const uint8_t *seal_test_salt;

// The key of the run, and whether it is there.
static uint8_t run_key[seal_key_bytes];
static int32_t run_key_held;

int32_t seal_set()
{
    return pwhash_cheap ? seal_set_test : seal_set_interactive;
}

#if NIMBROOK_HAVE_SODIUM

static_assert(crypto_pwhash_argon2id_SALTBYTES == seal_salt_bytes);
static_assert(crypto_kdf_KEYBYTES == seal_key_bytes);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == seal_tag_bytes);
static_assert(randombytes_SEEDBYTES == seal_key_bytes);

// The context of every derived key.
static const char kdf_context[crypto_kdf_CONTEXTBYTES + 1] = "nimbrook";

int32_t seal_available()
{
    return 1;
}

static void start_sodium()
{
    if (sodium_init() < 0) fail_memory();
}

void seal_wipe()
{
    wipe_passphrase();
    sodium_memzero(run_key, sizeof run_key);
    run_key_held = 0;
}

void seal_reset()
{
    sodium_memzero(run_key, sizeof run_key);
    run_key_held = 0;
}

void seal_fresh_salt(uint8_t salt[seal_salt_bytes])
{
    start_sodium();
    if (seal_test_salt != nullptr)
        std::memcpy(salt, seal_test_salt, seal_salt_bytes);
    else
        randombytes_buf(salt, seal_salt_bytes);
}

void seal_derive_key(const uint8_t salt[seal_salt_bytes])
{
    start_sodium();
    const int32_t set = seal_set();
    const unsigned long long ops = set == seal_set_test
                                       ? crypto_pwhash_argon2id_OPSLIMIT_MIN
                                       : crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE;
    const size_t mem = set == seal_set_test ? crypto_pwhash_argon2id_MEMLIMIT_MIN
                                            : crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE;
    const int failed =
        crypto_pwhash(run_key, sizeof run_key, passphrase_text(), passphrase_length(), salt, ops,
                      mem, crypto_pwhash_ALG_ARGON2ID13);
    wipe_passphrase();
    if (failed != 0) {
        seal_wipe();
        fail_memory();
    }
    run_key_held = 1;
}

void seal_subkey(uint64_t id, uint8_t out[seal_key_bytes])
{
    crypto_kdf_derive_from_key(out, seal_key_bytes, id, kdf_context, run_key);
}

void seal_stream(uint64_t id, uint8_t *out, size_t n)
{
    uint8_t seed[seal_key_bytes];
    seal_subkey(id, seed);
    randombytes_buf_deterministic(out, n, seed);
    sodium_memzero(seed, sizeof seed);
}

void seal_words(uint64_t id, uint64_t *out, int64_t count)
{
    if (count <= 0) return;
    uint8_t *bytes = reinterpret_cast<uint8_t *>(out);
    const size_t n = static_cast<size_t>(count) * 8;
    seal_stream(id, bytes, n);
    for (int64_t i = 0; i < count; ++i) {
        uint64_t w = 0;
        for (int32_t b = 7; b >= 0; --b)
            w = w << 8 | bytes[8 * i + b];
        out[i] = w;
    }
}

// The header's additional data: the carrier's sample count, 8 bytes little-endian.
static void header_data(int64_t samples, uint8_t ad[8])
{
    for (int32_t b = 0; b < 8; ++b)
        ad[b] = static_cast<uint8_t>(static_cast<uint64_t>(samples) >> (8 * b));
}

// Header: 0 version (1), 1 parameter set, 2..7 zero, 8..15 payload length,
// little-endian.
void seal_header(int64_t plain, int64_t samples, uint8_t out[seal_header_sealed])
{
    uint8_t text[seal_header_plain] = {};
    text[0] = 1;
    text[1] = static_cast<uint8_t>(seal_set());
    for (int32_t b = 0; b < 8; ++b)
        text[8 + b] = static_cast<uint8_t>(static_cast<uint64_t>(plain) >> (8 * b));
    uint8_t ad[8];
    header_data(samples, ad);
    uint8_t key[seal_key_bytes];
    seal_subkey(seal_id_header, key);
    const uint8_t nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES] = {};
    crypto_aead_xchacha20poly1305_ietf_encrypt(out, nullptr, text, sizeof text, ad, sizeof ad,
                                               nullptr, nonce, key);
    sodium_memzero(key, sizeof key);
    sodium_memzero(text, sizeof text);
}

int64_t open_header(const uint8_t sealed[seal_header_sealed], int64_t samples)
{
    uint8_t text[seal_header_plain];
    uint8_t ad[8];
    header_data(samples, ad);
    uint8_t key[seal_key_bytes];
    seal_subkey(seal_id_header, key);
    const uint8_t nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES] = {};
    const int bad = crypto_aead_xchacha20poly1305_ietf_decrypt(
        text, nullptr, nullptr, sealed, seal_header_sealed, ad, sizeof ad, nonce, key);
    sodium_memzero(key, sizeof key);
    if (bad != 0) return -1;
    int32_t zero = 1;
    for (int32_t b = 2; b < 8; ++b)
        zero &= text[b] == 0;
    uint64_t plain = 0;
    for (int32_t b = 7; b >= 0; --b)
        plain = plain << 8 | text[8 + b];
    const int32_t ours =
        text[0] == 1 && text[1] == seal_set() && zero && plain < (uint64_t{1} << 62);
    sodium_memzero(text, sizeof text);
    return ours ? static_cast<int64_t>(plain) : -1;
}

// Chunk nonce: the index, 8 bytes little-endian, then zeros.
static void chunk_nonce(int64_t index, uint8_t nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES])
{
    std::memset(nonce, 0, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    for (int32_t b = 0; b < 8; ++b)
        nonce[b] = static_cast<uint8_t>(static_cast<uint64_t>(index) >> (8 * b));
}

void seal_chunk(int64_t index, const uint8_t *plain, size_t n, uint8_t *out)
{
    uint8_t nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
    chunk_nonce(index, nonce);
    uint8_t key[seal_key_bytes];
    seal_subkey(seal_id_payload, key);
    crypto_aead_xchacha20poly1305_ietf_encrypt(out, nullptr, plain, n, nullptr, 0, nullptr, nonce,
                                               key);
    sodium_memzero(key, sizeof key);
}

int32_t open_chunk(int64_t index, const uint8_t *sealed, size_t n, uint8_t *out)
{
    if (n < seal_tag_bytes) return 0;
    uint8_t nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
    chunk_nonce(index, nonce);
    uint8_t key[seal_key_bytes];
    seal_subkey(seal_id_payload, key);
    const int bad = crypto_aead_xchacha20poly1305_ietf_decrypt(out, nullptr, nullptr, sealed, n,
                                                               nullptr, 0, nonce, key);
    sodium_memzero(key, sizeof key);
    return bad == 0;
}

#else // built without libsodium: the driver refuses -p before any of these

int32_t seal_available()
{
    return 0;
}

[[noreturn]] static void refuse()
{
    fatal(exit_bad_switch, "Error: No passphrase support (-p): built without libsodium.\n");
}

void seal_wipe()
{
    wipe_passphrase();
}
void seal_reset() {}
void seal_fresh_salt(uint8_t *)
{
    refuse();
}
void seal_derive_key(const uint8_t *)
{
    refuse();
}
void seal_subkey(uint64_t, uint8_t *)
{
    refuse();
}
void seal_stream(uint64_t, uint8_t *, size_t)
{
    refuse();
}
void seal_words(uint64_t, uint64_t *, int64_t)
{
    refuse();
}
void seal_header(int64_t, int64_t, uint8_t *)
{
    refuse();
}
int64_t open_header(const uint8_t *, int64_t)
{
    refuse();
}
void seal_chunk(int64_t, const uint8_t *, size_t, uint8_t *)
{
    refuse();
}
int32_t open_chunk(int64_t, const uint8_t *, size_t, uint8_t *)
{
    refuse();
}

#endif

} // namespace nimbrook
