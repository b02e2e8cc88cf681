// Primitives of both byte orders, positioned block I/O and the read-ahead window on
// media_file. Its statics keep the record of the last stream operation that
// enforces the update-stream rule (media_last_op), the lazy position
// (media_want, media_at) and the window with its pending changes
// (window_memory, window_data, window_start, window_end, window_short,
// window_dirty_start, window_dirty_end); media_io_reset puts them back.
#include "base/media_io.h"
#include "base/console.h"
#include "base/limits.h"
#include "base/memory.h"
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

// The window is read at the same offset within a 4 KiB page as in the file, so
// that the system copies each page of the file cache to or from one page of
// the window (a copy split near a page edge costs several times more). Changed
// bytes are written back in one piece: [window_dirty_start, window_dirty_end)
// covers them and the unchanged bytes between them, which the window holds as
// the file does.
static uint8_t *window_memory;          // batch_bytes and two pages, taken at the first span
static uint8_t *window_data;            // the window's first byte
static int64_t window_start = -1;       // file offset of window_data, -1 when there is none
static int64_t window_end;              // file offset just past the bytes read
static int32_t window_short;            // 1 when the read that filled it met the end of the file
static int64_t window_dirty_start = -1; // first changed offset not yet written, or -1
static int64_t window_dirty_end;        // just past the last changed offset not yet written

void media_io_reset()
{
    media_last_op = last_none;
    media_want = -1;
    media_at = -1;
    window_start = -1;
    window_end = 0;
    window_short = 0;
    window_dirty_start = -1;
    window_dirty_end = 0;
}

void media_window_release()
{
    give_memory(window_memory);
    window_memory = nullptr;
    window_data = nullptr;
    window_start = -1;
    window_dirty_start = -1;
}

// A positioning call first writes out what the stream still holds from the
// last write; when that fails, the seek fails with the stream's error set, and
// the run ends as a failed write, not as an early end of the file.
[[noreturn]] static void fail_seek()
{
    if (hide_mode && std::ferror(media_file)) fail_write();
    fail_eof();
}

static void settle(int32_t op);

// Writes the pending changes of the window, leaving the position asked for as it was.
static void write_pending()
{
    if (window_dirty_start < 0) return;
    const int64_t start = window_dirty_start;
    const size_t n = static_cast<size_t>(window_dirty_end - start);
    window_dirty_start = -1;
    const int64_t want = media_want;
    media_want = start;
    settle(last_write);
    if (std::fwrite(window_data + (start - window_start), 1, n, media_file) != n) fail_write();
    media_at += static_cast<int64_t>(n);
    if (want >= 0) media_want = want;
}

void media_write_back()
{
    write_pending();
}

// Brings the stream to the position asked for before an operation of kind op,
// after writing what the window still holds for the file.
static void settle(int32_t op)
{
    write_pending();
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

uint32_t read_be16()
{
    const uint32_t v = read_u16();
    return (v & 0xFF) << 8 | v >> 8;
}

uint32_t read_be32()
{
    const uint32_t v = read_u32();
    return (v & 0xFF) << 24 | (v & 0xFF00) << 8 | (v >> 8 & 0xFF00) | v >> 24;
}

void write_u16(uint32_t value)
{
    const uint8_t b[2] = {static_cast<uint8_t>(value & 0xFF),
                          static_cast<uint8_t>(value >> 8 & 0xFF)};
    media_write(b, sizeof b);
}

void write_be16(uint32_t value)
{
    const uint8_t b[2] = {static_cast<uint8_t>(value >> 8 & 0xFF),
                          static_cast<uint8_t>(value & 0xFF)};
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
    // A write past the window's back leaves the window stale: it is dropped.
    const int64_t at = media_tell();
    if (window_start >= 0 && at < window_end && at + static_cast<int64_t>(n) > window_start)
        window_start = -1;
    if (std::fwrite(buffer, 1, n, media_file) != n) fail_write();
    advance(n);
}

uint8_t *media_span(int64_t pos, size_t n, size_t *got)
{
    const int64_t end = pos + static_cast<int64_t>(n);
    const int32_t inside = window_start >= 0 && pos >= window_start && pos <= window_end;
    if (!inside || (end > window_end && !window_short)) {
        write_pending();
        if (window_memory == nullptr)
            window_memory = static_cast<uint8_t *>(take_memory(batch_bytes + 2 * 4096));
        const uintptr_t page =
            (reinterpret_cast<uintptr_t>(window_memory) + 4095) & ~uintptr_t{4095};
        window_data = reinterpret_cast<uint8_t *>(page + static_cast<uintptr_t>(pos & 4095));
        window_start = -1;
        if (media_seek(pos) != 0) {
            show_spinner();
            fail_eof();
        }
        const size_t read = media_read(window_data, batch_bytes);
        window_start = pos;
        window_end = pos + static_cast<int64_t>(read);
        window_short = read < batch_bytes;
    }
    const int64_t have = (end < window_end ? end : window_end) - pos;
    *got = static_cast<size_t>(have);
    return window_data + (pos - window_start);
}

void media_span_put(int64_t pos, size_t n)
{
    const int64_t end = pos + static_cast<int64_t>(n);
    assert(window_start >= 0 && pos >= window_start && end <= window_end &&
           "changed bytes outside the window");
    // One piece from the first change to the last: the bytes between them are
    // in the window as in the file.
    if (window_dirty_start < 0) {
        window_dirty_start = pos;
        window_dirty_end = end;
    } else {
        if (pos < window_dirty_start) window_dirty_start = pos;
        if (end > window_dirty_end) window_dirty_end = end;
    }
    media_want = end;
}

} // namespace nimbrook
