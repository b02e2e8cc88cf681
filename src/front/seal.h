// The cryptography of -p, on libsodium: the key from the passphrase and the
// salt (Argon2id), the keys and random words derived from it, and the
// authenticated encryption of the header and of the payload's chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace nimbrook
{

constexpr size_t seal_salt_bytes = 16;
constexpr size_t seal_key_bytes = 32;
constexpr size_t seal_header_plain = 16;
constexpr size_t seal_tag_bytes = 16;
constexpr size_t seal_header_sealed = seal_header_plain + seal_tag_bytes;

// Key-derivation parameter sets: 1 is Argon2id with 2 passes over 64 MiB;
// 0 (1 pass over 8 KiB) is the test harness's, used only under pwhash_cheap.
constexpr int32_t seal_set_interactive = 1;
constexpr int32_t seal_set_test = 0;

// Numbers of the keys derived from the run's key (and the first segment's).
enum seal_key_id : uint64_t {
    seal_id_header = 1,   // the header's encryption key
    seal_id_payload = 2,  // the chunks' encryption key
    seal_id_segments = 3, // the seed of the segments' order
    seal_id_coins = 4,    // the seed of the hider's coins (directions of tied changes)
    seal_id_segment_order = uint64_t{1} << 32, // + s: the seed of segment s's visiting order
    seal_id_segment_coins = uint64_t{2} << 32, // + s: the seed of segment s's coins
};

// 1 when this build can seal (it was built with libsodium).
int32_t seal_available();

// The parameter set this run derives keys with.
int32_t seal_set();

// Fills salt with fresh random bytes (the harness's fixed salt when set).
void seal_fresh_salt(uint8_t salt[seal_salt_bytes]);

// The run's key from the passphrase read before and salt, with the run's
// parameter set; the passphrase is wiped. Runs also when nothing can be found,
// so that every answer takes the same time. Failure is status 10.
void seal_derive_key(const uint8_t salt[seal_salt_bytes]);

// The key numbered id, derived from the run's key.
void seal_subkey(uint64_t id, uint8_t out[seal_key_bytes]);

// count random 64-bit words from the seed numbered id: the first 8 * count
// bytes of the deterministic random stream of the derived seed, little-endian.
void seal_words(uint64_t id, uint64_t *out, int64_t count);
// n random bytes from the seed numbered id (the same stream, as bytes).
void seal_stream(uint64_t id, uint8_t *out, size_t n);

// The sealed header of payload length plain in a carrier of samples samples.
void seal_header(int64_t plain, int64_t samples, uint8_t out[seal_header_sealed]);
// Opens a sealed header: the payload length, or -1 when it does not
// authenticate or is not one this version wrote.
int64_t open_header(const uint8_t sealed[seal_header_sealed], int64_t samples);

// Chunk index of the payload: n plain bytes to n + 16 sealed ones, and back
// (1 when it authenticated).
void seal_chunk(int64_t index, const uint8_t *plain, size_t n, uint8_t *out);
int32_t open_chunk(int64_t index, const uint8_t *sealed, size_t n, uint8_t *out);

// Overwrites the run's key and the passphrase.
void seal_wipe();

// Keeps n bytes at p out of swap and out of core files (best effort: a low
// limit on locked memory leaves them as they are).
void seal_lock(void *p, size_t n);
// Overwrites n bytes at p with zeros and unlocks them.
void seal_unlock(void *p, size_t n);

// A scratch file for secret bytes: a nameless file in TMPDIR (open_scratch)
// whose bytes on the disk are encrypted under a key made for this one file
// and held in locked memory only, so that no plain byte reaches a disk. The
// stream reads, writes and seeks like a file's; closing it wipes the key. One
// at a time in a run. nullptr when no scratch file can be made.
FILE *open_sealed_scratch();

// No key held (reset_state).
void seal_reset();

} // namespace nimbrook
