// The passphrase of -p: from NIMBROOK_PASSPHRASE, or asked on the controlling
// terminal without echo. Owns the one buffer that holds it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbrook
{

// Longest passphrase taken, in bytes.
constexpr size_t passphrase_max = 1023;

// Fills the passphrase buffer: from NIMBROOK_PASSPHRASE when that is set (its
// value is then overwritten with zeros in the environment), else from
// /dev/tty with echo off, asked twice when confirm is 1 (and the pair again,
// up to three times in all, while the two answers differ). Ends the run with
// exit_usage when there is neither, when it is empty or too long, or when the
// two answers of the last pair differ; the buffers are wiped first. Prompts go
// to the terminal. First of all the process stops being dumpable and gets a
// core-file limit of 0.
void read_passphrase(int32_t confirm);

const char *passphrase_text(); // the bytes read, not NUL-terminated
size_t passphrase_length();

// Overwrites the passphrase buffer with zeros.
void wipe_passphrase();

// No passphrase held, no prompt waiting (reset_state).
void passphrase_reset();

} // namespace nimbrook
