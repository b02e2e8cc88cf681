// The keyed path of -p: a salt carried in public samples, a key from the
// passphrase, and the sealed header and payload coded with the syndrome-trellis
// coder over the key's order of every other sample, a segment at a time on
// several threads. Its layout is docs/format.md's "Keyed payloads".
#pragma once

#include "base/state.h"

#include <cstdint>

namespace nimbrook
{

// Payload bytes a -p hide takes in the open carrier (sample_count samples),
// -1 when it takes nothing at all.
int64_t keyed_room();

// Hiding: payload_file holds plain_length bytes from its start and the
// passphrase has been read (it is wiped here); *walker is the slot of the
// carrier's block walker, walked once. Seals and codes them into the
// media; every sample changes by at most 1. Returns the sealed length.
int64_t keyed_hide(int64_t plain_length, next_block_fn *walker);

// Extracting, the passphrase read before: finds the salt, derives the key and
// opens the header, then writes each chunk of the payload to payload_file only
// once it authenticated (an output that cannot be replaced at once gets none
// of them before the whole payload has authenticated: see output_open). Any
// failure to open is status 9, after the key derivation has run. Returns the
// sealed length.
int64_t keyed_extract(next_block_fn *walker);

// No threads running, no memory held, secrets wiped (reset_state).
void keyed_reset();

} // namespace nimbrook
