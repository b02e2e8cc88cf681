// The cryptography of -p. Owns pwhash_cheap and seal_test_salt (harness
// hooks) and the run's key (run_key and run_key_held, wiped after use and by
// seal_reset), and the sealed scratch file (scratch_file, scratch_key,
// scratch_nonce, scratch_pos; put back when its stream closes).
#include "front/seal.h"
#include "base/console.h"
#include "base/harness.h"
#include "base/scratch.h"
#include "base/state.h"
#include "front/passphrase.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#if NIMBROOK_HAVE_SODIUM
#include <sodium.h>
#endif

namespace nimbrook
{

int32_t pwhash_cheap;
const uint8_t *seal_test_salt;

// The key of the run (on a locked page of its own), and whether it is there.
alignas(4096) static uint8_t run_key[seal_key_bytes];
static int32_t run_key_held;

// The sealed scratch file: its stream's file underneath, or nullptr, and the
// read and write position of the stream.
static FILE *scratch_file;
static int64_t scratch_pos;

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
    seal_lock(run_key, sizeof run_key);
}

void seal_lock(void *p, size_t n)
{
    (void)sodium_mlock(p, n);
}

void seal_unlock(void *p, size_t n)
{
    (void)sodium_munlock(p, n); // zeros the bytes first, whether or not they were locked
}

// Zeros over the stack below the caller's frame, where a call just made (the
// key derivation) left its working values.
__attribute__((noinline)) static void wipe_stack_below()
{
    uint8_t area[65536];
    sodium_memzero(area, sizeof area);
    __asm__ __volatile__("" : : "r"(area) : "memory");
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
    // A harness closes the streams a failed run left; the scratch file went with its own.
    scratch_file = nullptr;
    scratch_pos = 0;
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
    wipe_stack_below();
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

// ---- The sealed scratch file ---------------------------------------------------

// The file's key and nonce, made for it alone; the key on a locked page. Its
// cipher is XChaCha20, a stream cipher: byte i of the file is byte i of the
// plain text added to byte i of the key stream, so that any span reads and
// writes on its own. (Nothing else reads the file: it needs no tag.)
alignas(4096) static uint8_t scratch_key[crypto_stream_xchacha20_KEYBYTES];
static uint8_t scratch_nonce[crypto_stream_xchacha20_NONCEBYTES];
// Plain bytes on their way to the disk, on a locked page of their own.
alignas(4096) static uint8_t scratch_buf[65536];

// Adds the key stream at file offset pos to the n bytes at p.
static void scratch_xor(uint8_t *p, size_t n, uint64_t pos)
{
    constexpr uint64_t block = 64; // bytes of key stream per counter step
    while (n > 0) {
        const uint64_t within = pos % block;
        size_t m = 0;
        if (within != 0 || n < block) {
            uint8_t stream[block] = {};
            crypto_stream_xchacha20_xor_ic(stream, stream, block, scratch_nonce, pos / block,
                                           scratch_key);
            m = static_cast<size_t>(block - within) < n ? static_cast<size_t>(block - within) : n;
            for (size_t i = 0; i < m; ++i)
                p[i] ^= stream[within + i];
            sodium_memzero(stream, sizeof stream);
        } else {
            m = n - n % block;
            crypto_stream_xchacha20_xor_ic(p, p, m, scratch_nonce, pos / block, scratch_key);
        }
        p += m;
        pos += m;
        n -= m;
    }
}

static ssize_t scratch_read(void *, char *buf, size_t size)
{
    const int fd = fileno(scratch_file);
    ssize_t got = -1;
    do
        got = pread(fd, buf, size, static_cast<off_t>(scratch_pos));
    while (got < 0 && errno == EINTR);
    if (got <= 0) return got;
    scratch_xor(reinterpret_cast<uint8_t *>(buf), static_cast<size_t>(got),
                static_cast<uint64_t>(scratch_pos));
    scratch_pos += got;
    return got;
}

static ssize_t scratch_write(void *, const char *buf, size_t size)
{
    const int fd = fileno(scratch_file);
    size_t done = 0;
    while (done < size) {
        const size_t n = size - done < sizeof scratch_buf ? size - done : sizeof scratch_buf;
        std::memcpy(scratch_buf, buf + done, n);
        scratch_xor(scratch_buf, n, static_cast<uint64_t>(scratch_pos));
        for (size_t at = 0; at < n;) {
            const ssize_t w = pwrite(fd, scratch_buf + at, n - at, static_cast<off_t>(scratch_pos));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                sodium_memzero(scratch_buf, sizeof scratch_buf);
                return done > 0 ? static_cast<ssize_t>(done) : -1;
            }
            at += static_cast<size_t>(w);
            scratch_pos += w;
            done += static_cast<size_t>(w);
        }
    }
    sodium_memzero(scratch_buf, sizeof scratch_buf);
    return static_cast<ssize_t>(size);
}

static int scratch_seek(void *, off64_t *offset, int whence)
{
    int64_t base = 0;
    if (whence == SEEK_CUR) base = scratch_pos;
    if (whence == SEEK_END) {
        struct stat st;
        if (fstat(fileno(scratch_file), &st) != 0) return -1;
        base = static_cast<int64_t>(st.st_size);
    }
    if (base + *offset < 0) return -1;
    scratch_pos = base + *offset;
    *offset = scratch_pos;
    return 0;
}

static int scratch_close(void *)
{
    sodium_memzero(scratch_key, sizeof scratch_key);
    const int closed = std::fclose(scratch_file);
    scratch_file = nullptr;
    scratch_pos = 0;
    return closed == 0 ? 0 : -1;
}

FILE *open_sealed_scratch()
{
    start_sodium();
    scratch_file = open_scratch();
    if (scratch_file == nullptr) return nullptr;
    seal_lock(scratch_key, sizeof scratch_key);
    seal_lock(scratch_buf, sizeof scratch_buf);
    randombytes_buf(scratch_key, sizeof scratch_key);
    randombytes_buf(scratch_nonce, sizeof scratch_nonce);
    scratch_pos = 0;
    cookie_io_functions_t io = {};
    io.read = scratch_read;
    io.write = scratch_write;
    io.seek = scratch_seek;
    io.close = scratch_close;
    FILE *stream = fopencookie(nullptr, "w+b", io);
    if (stream == nullptr) {
        scratch_close(nullptr);
        fail_memory();
    }
    return stream;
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
void seal_reset()
{
    scratch_file = nullptr;
    scratch_pos = 0;
}
void seal_lock(void *, size_t) {}
void seal_unlock(void *p, size_t n)
{
    volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
    while (n-- > 0)
        *v++ = 0;
}
FILE *open_sealed_scratch()
{
    refuse();
}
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
