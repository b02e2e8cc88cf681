// Access to media_file: reads in either byte order that end the run on a short read,
// tags, lazy positioning, and the read-ahead window through which the block
// processors see the samples. Every read and write goes through here, so the
// update-stream rule (a positioning call between a read and a write) is
// checked in one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbrook
{

// The two orders of a multi-byte value in a file: least significant byte
// first (RIFF, bitmaps, VOC) or most significant first (PNG, AIFF).
enum byte_order : int32_t { little_endian = 0, big_endian = 1 };

uint32_t read_u8();   // one byte, 0..255; short read: status 11
uint32_t read_u16();  // little-endian 16-bit value; short read: status 11
uint32_t read_u32();  // little-endian 32-bit value; short read: status 11
uint32_t read_be16(); // big-endian 16-bit value; short read: status 11
uint32_t read_be32(); // big-endian 32-bit value; short read: status 11
// Writes the low 16 bits of value little-endian, or big-endian; a failed write
// is status 13.
void write_u16(uint32_t value);
void write_be16(uint32_t value);
// Reads as many bytes as tag has (all of them, also after a mismatch); 1 if all matched.
int32_t match_tag(const char *tag);

// Absolute seek: the position of the next read or write; -1 for a negative
// offset, else 0. The stream moves when that read or write comes, and only when
// it is not there already; a failure then ends the run (11, or 13 when bytes
// written before cannot be written out).
int32_t media_seek(int64_t offset);
// Seek relative to the current position, likewise.
int32_t media_skip(int64_t delta);
int64_t media_tell();
// Reads up to n bytes at the current position; returns the count read.
size_t media_read(uint8_t *buffer, size_t n);
// Writes n bytes at the current position; a short write is status 13.
void media_write(const uint8_t *buffer, size_t n);
// Forgets the last operation and the window (a new media stream was installed).
void media_io_reset();

// The window: up to batch_bytes of the file, read ahead from where a span is
// asked for, so that blocks close to each other (bitmap rows, the sound blocks
// of a VOC file) are served from memory. It always holds what the file holds,
// changes made through media_span_put included.

// The bytes at file offsets pos to pos + n (n at most batch_bytes) in memory,
// to read or change in place; *got tells how many of them the file has (fewer
// only at its end). A negative pos ends the run as a short read. May write back
// changes still pending.
uint8_t *media_span(int64_t pos, size_t n, size_t *got);
// The n bytes at pos of the last span were changed: they reach the file at
// the latest before the next other operation on it, before the window moves,
// or at media_write_back. Until then nothing but positioning may happen that
// can end the run. The stream's position is pos + n afterwards.
void media_span_put(int64_t pos, size_t n);
// Writes the changes pending from media_span_put now; a failure is status 13.
void media_write_back();
// Gives the window's memory back (the end of a run).
void media_window_release();

} // namespace nimbrook
