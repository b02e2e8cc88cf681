// Little-endian primitives and positioned block I/O on media_file. Owns the
// record of the last stream operation that enforces the update-stream rule.
#include "base/media_io.h"
#include "base/console.h"
#include "base/state.h"

#include <cassert>
#include <cstdio>
#include <sys/types.h>

namespace nimbrook
{

// What the stream did last: a read may not follow a write, nor a write a read,
// without a positioning call in between.
enum : int32_t { last_none = 0, last_read = 1, last_write = 2 };
static int32_t media_last_op;

// Positioning is lazy: media_seek only records where the next read or write
// must happen, and the stream is repositioned when that operation comes and the
// stream is not already there in the same direction. Rows and blocks that follow
// each other in the file then cost no positioning call of their own, and the
// stream keeps its buffer.
static int64_t media_want = -1; // position asked for and not yet given to the stream, or -1
static int64_t media_at = -1;   // the stream's position when known, or -1

void media_io_reset()
{
    media_last_op = last_none;
    media_want = -1;
    media_at = -1;
}

// A positioning call first writes out what the stream still holds from the
// last write; when that fails, the seek fails with the stream's error set, and
// the run ends as a failed write, not as an early end of the file.
[[noreturn]] static void fail_seek()
{
    if (hide_mode && std::ferror(media_file)) fail_write();
    fail_eof();
}

// Brings the stream to the position asked for before an operation of kind op.
static void settle(int32_t op)
{
    if (media_want >= 0) {
        const int32_t there = media_want == media_at && media_last_op == op &&
                              !std::feof(media_file) && !std::ferror(media_file);
        if (!there) {
            if (fseeko(media_file, static_cast<off_t>(media_want), SEEK_SET) != 0) fail_seek();
            media_at = media_want;
            media_last_op = last_none;
        }
        media_want = -1;
    }
    assert(media_last_op != (op == last_read ? last_write : last_read) &&
           "media read and write without a seek between them");
    media_last_op = op;
}

// The stream moved n bytes forward.
static void advance(size_t n)
{
    if (media_at >= 0) media_at += static_cast<int64_t>(n);
}

uint32_t read_u8()
{
    settle(last_read);
    const int c = std::getc(media_file);
    if (c == EOF) fail_eof();
    advance(1);
    return static_cast<uint32_t>(c);
}

uint32_t read_u16()
{
    settle(last_read);
    uint8_t b[2];
    if (std::fread(b, sizeof b, 1, media_file) != 1) fail_eof();
    advance(sizeof b);
    return uint32_t{b[0]} | uint32_t{b[1]} << 8;
}

uint32_t read_u32()
{
    settle(last_read);
    uint8_t b[4];
    if (std::fread(b, sizeof b, 1, media_file) != 1) fail_eof();
    advance(sizeof b);
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

void write_u16(uint32_t value)
{
    const uint8_t b[2] = {static_cast<uint8_t>(value & 0xFF),
                          static_cast<uint8_t>(value >> 8 & 0xFF)};
    media_write(b, sizeof b);
}

int32_t match_tag(const char *tag)
{
    int32_t result = 1;
    for (const char *t = tag; *t != '\0'; ++t)
        if (read_u8() != static_cast<uint8_t>(*t)) result = 0;
    return result;
}

int32_t media_seek(int64_t offset)
{
    if (offset < 0) return -1;
    media_want = offset;
    return 0;
}

int32_t media_skip(int64_t delta)
{
    return media_seek(media_tell() + delta);
}

int64_t media_tell()
{
    if (media_want >= 0) return media_want;
    if (media_at < 0) media_at = static_cast<int64_t>(ftello(media_file));
    return media_at;
}

size_t media_read(uint8_t *buffer, size_t n)
{
    settle(last_read);
    const size_t got = std::fread(buffer, 1, n, media_file);
    advance(got);
    return got;
}

void media_write(const uint8_t *buffer, size_t n)
{
    settle(last_write);
    if (std::fwrite(buffer, 1, n, media_file) != n) fail_write();
    advance(n);
}

} // namespace nimbrook
