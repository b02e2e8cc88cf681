// Sealing of the payload under a passphrase (-p): the stored bytes are a salt,
// a stream header and the payload's chunks, each encrypted and authenticated.
#pragma once

#include <cstdint>
#include <cstdio>

namespace nimbrook
{

constexpr int64_t seal_chunk_plain = 65536; // payload bytes per chunk, the last one fewer
constexpr int64_t seal_salt_bytes = 16;
constexpr int64_t seal_header_bytes = 24;
constexpr int64_t seal_tag_bytes = 17; // added to every chunk

// 1 when this build can seal (it was built with libsodium).
int32_t seal_available();

// Stored bytes for a payload of plain bytes: salt and header, then
// plain / 65536 + 1 chunks. Every chunk but the last holds 65536 bytes and the
// last one the remainder, so that an empty payload, and one of an exact
// multiple of 65536 bytes, ends with an empty final chunk.
int64_t sealed_length(int64_t plain);

// Hiding: reads the payload from descriptor in and seals it under the
// passphrase read before (wiped here) with a fresh salt, chunk by chunk as it
// is read, into an anonymous scratch file (open_scratch), so that only sealed
// bytes reach a disk. With length >= 0 exactly that many bytes are read (a
// shorter payload ends the run with status 12); with length -1 in is read to
// its end, and more than limit bytes end the run with status 8. Returns the
// sealed copy, left at its end; *plain_length is the payload's length.
FILE *seal_payload(int in, int64_t length, int64_t limit, int64_t *plain_length);

// Extracting: a write stream that takes the stored bytes, derives the key once
// the salt is in, and authenticates every chunk as soon as it is whole. A
// failure ends the run with status 9 and the message of a file without
// hidden data, before anything of that chunk is written.
//  - stage nullptr: each chunk's payload bytes are written to descriptor out
//    once the chunk has authenticated (standard output, a temporary file);
//  - stage a scratch file: nothing is written to out; the stored bytes of
//    the authenticated chunks go to stage, and unseal_staged writes the
//    payload once the whole stream has authenticated.
FILE *open_unsealing_stream(int out, FILE *stage);

// After the last stored byte went into the stream: status 9 unless the stored
// bytes ended with the final chunk and nothing after it.
void finish_unsealing(FILE *stream);

// Closes the unsealing stream (the output and the stage stay open); the
// secrets go, except the key a staged stream keeps for unseal_staged.
void close_unsealing_stream(FILE *stream);

// A staged stream has authenticated to its final chunk: reads the stage from
// its start and writes the payload to out, with the key derived before (no
// second derivation), then wipes the key. A write that fails ends the run
// with status 13.
void unseal_staged(FILE *stage, int out);

// Wipes every secret held: key, stream state, chunk buffers, passphrase.
void seal_wipe();

// The unsealing stream's state back to none (reset_state).
void seal_reset();

} // namespace nimbrook
