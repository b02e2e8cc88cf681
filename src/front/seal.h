// Sealing of the payload under a passphrase (-p): the stored bytes are a salt,
// a stream header and the payload's chunks, each encrypted and authenticated.
#pragma once

#include "base/state.h"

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

// The longest payload whose sealed form takes at most stored bytes; -1 when
// not even an empty one fits.
int64_t largest_sealable(int64_t stored);

// Hiding: reads plain_length bytes of payload_file from its start, seals them
// under the passphrase read before (wiped here) with a fresh salt into an
// anonymous temporary file, which replaces payload_file (left at its end).
// Returns the sealed copy's size, the length to store.
int64_t seal_payload(int64_t plain_length);

// Extracting: a write stream that takes the stored bytes, derives the key once
// the salt is in, and writes each chunk's payload bytes to out only after the
// chunk is authenticated; accepted (when not nullptr) is called once, when the
// first chunk has authenticated and before its bytes are written. A failure
// ends the run with status 9 and the message of a file without hidden data.
FILE *open_unsealing_stream(FILE *out, event_fn accepted);

// After the last stored byte went into the stream: status 9 unless the stored
// bytes ended with the final chunk and nothing after it.
void finish_unsealing(FILE *stream);

// Closes the unsealing stream after finish_unsealing and returns the output it
// wrote to, still open. (Closed otherwise, the stream closes the output too.)
FILE *close_unsealing_stream(FILE *stream);

// The unsealing stream's state back to none (reset_state).
void seal_reset();

} // namespace nimbrook
