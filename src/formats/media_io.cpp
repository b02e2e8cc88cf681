// Little-endian primitives and positioned block I/O on media_file. Owns the
// record of the last stream operation that enforces the update-stream rule.
#include "formats/media_io.h"
#include "front/console.h"
#include "front/state.h"

#include <cassert>
#include <cstdio>
#include <sys/types.h>

namespace nimbrook {

// What the stream did last: a read may not follow a write, nor a write a read,
// without a positioning call in between.
enum : int32_t { last_none = 0, last_read = 1, last_write = 2 };
static int32_t media_last_op;

static void note_read()
{
    assert(media_last_op != last_write && "media read after write without a seek");
    media_last_op = last_read;
}

static void note_write()
{
    assert(media_last_op != last_read && "media write after read without a seek");
    media_last_op = last_write;
}

void media_io_reset()
{
    media_last_op = last_none;
}

uint32_t read_u8()
{
    note_read();
    const int c = std::getc(media_file);
    if (c == EOF) fail_eof();
    return static_cast<uint32_t>(c);
}

uint32_t read_u16()
{
    note_read();
    uint8_t b[2];
    if (std::fread(b, sizeof b, 1, media_file) != 1) fail_eof();
    return uint32_t{b[0]} | uint32_t{b[1]} << 8;
}

uint32_t read_u32()
{
    note_read();
    uint8_t b[4];
    if (std::fread(b, sizeof b, 1, media_file) != 1) fail_eof();
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

void write_u16(uint32_t value)
{
    const uint8_t b[2] = {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8 & 0xFF)};
    media_write(b, sizeof b);
}

int32_t match_tag(const char *tag)
{
    int32_t result = 1;
    for (const char *t = tag; *t != '\0'; ++t)
        if (read_u8() != static_cast<uint8_t>(*t)) result = 0;
    return result;
}

// A positioning call first writes out what the stream still holds from the
// last write; when that fails, the seek fails with the stream's error set, and
// the run ends as a failed write, not as an early end of the file.
static int32_t seek_result(int result)
{
    if (result == 0) return 0;
    if (hide_mode && std::ferror(media_file)) fail_write();
    return -1;
}

int32_t media_seek(int64_t offset)
{
    media_last_op = last_none;
    if (offset < 0) return -1;
    return seek_result(fseeko(media_file, static_cast<off_t>(offset), SEEK_SET));
}

int32_t media_skip(int64_t delta)
{
    media_last_op = last_none;
    return seek_result(fseeko(media_file, static_cast<off_t>(delta), SEEK_CUR));
}

int64_t media_tell()
{
    return static_cast<int64_t>(ftello(media_file));
}

size_t media_read(uint8_t *buffer, size_t n)
{
    note_read();
    return std::fread(buffer, 1, n, media_file);
}

void media_write(const uint8_t *buffer, size_t n)
{
    note_write();
    if (std::fwrite(buffer, 1, n, media_file) != n) fail_write();
}

} // namespace nimbrook
