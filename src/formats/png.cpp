// PNG pictures. The chunks are checked here, the rows decoded by libpng, and
// the samples that carry data (every colour sample of a pixel that is not
// fully transparent, alpha never) are laid out one after another in a nameless
// samples file, which the engine then hides into or extracts from as it would
// a media file: 8-bit samples as they are, 16-bit ones little-endian, a
// colour-mapped picture as its colour table followed by its indices. Hiding
// ends with a new picture built from the old one's rows with the samples
// file's values merged back, every other chunk copied as it was. Owns
// media_commit and media_new_size (state.h: the driver calls and reports
// them) and the hook png_fail_before_replace (harness.h); its statics keep
// the picture between the recogniser, the block walker and the commit:
// png_source, png_width, png_height, png_colour_type, png_bit_depth,
// png_channels, png_plte_pos, png_plte_entries, png_idat_pos, png_idat_end,
// png_samples_start, png_block_done, png_transparent and the new picture
// png_output (png_reset puts them back, closing what a run that ended early
// left open), the new picture's temporary name replace_temp, the read-back
// place take_pos and take_len in take_buffer, and the decoding thread's
// record piped of an extraction. The decoding pass (pass) is scratch of one pass.
#include "formats/png.h"
#include "base/console.h"
#include "base/harness.h"
#include "base/limits.h"
#include "base/media_io.h"
#include "base/memory.h"
#include "base/scratch.h"
#include "base/signals.h"
#include "engine/carrier.h"
#include "formats/bmp.h"
#include "formats/palette/palette_carrier.h"
#include "formats/png_write.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#if NIMBROOK_HAVE_PNG
#include <png.h>
#include <zlib.h>
#endif

namespace nimbrook
{

static FILE *png_source;          // the picture itself while media_file is its samples file, or
                                  // nullptr; open_png, png_commit
static int64_t png_width;         // pixels a row, 1..2^31 - 1; open_png
static int64_t png_height;        // rows, 1..2^31 - 1; open_png
static int32_t png_colour_type;   // 0 grey, 2 RGB, 3 colour-mapped, 4 grey and alpha, 6 RGBA
static int32_t png_bit_depth;     // 8 or 16 once carried (1, 2, 4 refused); open_png
static int32_t png_channels;      // samples a pixel, alpha included, 1..4; open_png
static int64_t png_plte_pos;      // offset of the PLTE chunk, or -1; open_png
static int32_t png_plte_entries;  // 1..256: entries of PLTE; open_png
static int64_t png_idat_pos;      // offset of the first IDAT chunk; open_png
static int64_t png_idat_end;      // offset just past the last IDAT chunk; open_png
static int64_t png_samples_start; // samples file offset of the first sample (past the colour
                                  // table of a colour-mapped picture); open_png
static int32_t png_block_done;    // 1 once png_next_block handed out the samples
static int64_t png_transparent;   // pixels of alpha 0, which carry nothing; open_png
static FILE *png_output;          // the new picture while it is written, or nullptr; png_commit
int32_t png_fail_before_replace;
event_fn media_commit;
int64_t media_new_size;

static void png_write_reset();
static void png_piped_reset();

// PNG pixels are not bytes of the file: the keyed path of -p cannot reach them
// yet. Refused before a byte past the first is read.
void png_reset()
{
    if (png_source != nullptr) std::fclose(png_source);
    png_source = nullptr;
    if (png_output != nullptr) std::fclose(png_output);
    png_output = nullptr;
    png_piped_reset();
    png_width = 0;
    png_height = 0;
    png_colour_type = 0;
    png_bit_depth = 0;
    png_channels = 0;
    png_plte_pos = -1;
    png_plte_entries = 0;
    png_idat_pos = -1;
    png_idat_end = 0;
    png_samples_start = 0;
    png_block_done = 0;
    png_transparent = 0;
    media_commit = nullptr;
    media_new_size = -1;
    png_write_reset();
}

#if NIMBROOK_HAVE_PNG

int32_t png_available()
{
    return 1;
}

static uint32_t be32(const uint8_t *p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// A message naming a chunk type, or the picture's name, ends the run.
[[noreturn]] static void fail_damaged(const char *message)
{
    fatal(exit_png_damaged, message);
}

static int32_t is_type(const uint8_t *t, const char *name)
{
    return std::memcmp(t, name, 4) == 0;
}

// Chunk types whose meaning is known: the others may be copied into a changed
// picture only when their name says they are safe to copy.
static int32_t known_chunk(const uint8_t *t)
{
    static const char known[][5] = {"IHDR", "PLTE", "IDAT", "IEND", "tRNS", "cHRM", "gAMA", "iCCP",
                                    "sBIT", "sRGB", "cICP", "mDCv", "cLLi", "tEXt", "zTXt", "iTXt",
                                    "bKGD", "hIST", "pHYs", "sPLT", "eXIf", "tIME", "acTL", "fcTL",
                                    "fdAT", "oFFs", "pCAL", "sCAL", "gIFg", "gIFx", "sTER", "dSIG"};
    for (const char *k : known)
        if (is_type(t, k)) return 1;
    return 0;
}

// What the chunk walk found, for the checks after it.
struct png_walk {
    uint8_t ihdr[13];
    uint8_t trns[256];
    int64_t trns_len; // -1: no tRNS chunk
    int64_t idat_bytes;
    int32_t animated;
    int32_t unsafe; // 1: an unknown chunk that is not safe to copy
    char unsafe_type[5];
};

// Chunk layout, from offset 8 (after the signature):
//   0  4  length of the data, at most 2^31 - 1, big-endian
//   4  4  type, four letters: bit 5 of the first clear for a critical chunk,
//         of the fourth clear for one that is unsafe to copy into a changed picture
//   8  .  data
//   .  4  CRC of type and data
// IHDR first, PLTE (when there is one) before the IDAT chunks, which follow
// each other without another chunk between them; IEND last. The walk checks
// every chunk's length and CRC and stops at IEND.
static void walk_chunks(png_walk &w)
{
    static uint8_t buffer[65536];
    int64_t pos = 8;
    int32_t seen_ihdr = 0;
    int32_t seen_plte = 0;
    int32_t idat_state = 0; // 0 none yet, 1 in the run, 2 run ended
    w.trns_len = -1;
    w.idat_bytes = 0;
    w.animated = 0;
    w.unsafe = 0;
    png_plte_pos = -1;
    png_idat_pos = -1;
    for (;;) {
        if (media_seek(pos) != 0) fail_eof();
        uint8_t head[8];
        if (media_read(head, sizeof head) != sizeof head) fail_eof();
        const int64_t length = be32(head);
        const uint8_t *type = head + 4;
        char name[5] = {0, 0, 0, 0, 0};
        for (int32_t i = 0; i < 4; ++i) {
            const uint8_t c = type[i];
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
                fail_damaged("Error (PNG): Chunk type is not four letters.\n");
            name[i] = static_cast<char>(c);
        }
        if (length > 0x7FFFFFFF)
            fatal_named(exit_png_damaged, "Error (PNG): Chunk <", name,
                        "> has a length out of range.\n");
        const int64_t end = pos + 12 + length;
        if (end > media_size)
            fatal_named(exit_eof, "Error (PNG): Chunk <", name,
                        "> reaches past the end of the file.\n");

        // data: kept for the small chunks the checks need, and summed
        uLong crc = crc32(0, type, 4);
        uint8_t *keep = nullptr;
        int64_t keep_room = 0;
        if (is_type(type, "IHDR")) {
            if (seen_ihdr) fail_damaged("Error (PNG): IHDR repeated.\n");
            if (length != 13) fail_damaged("Error (PNG): IHDR has a wrong length.\n");
            keep = w.ihdr;
            keep_room = 13;
            seen_ihdr = 1;
        } else if (!seen_ihdr) {
            fail_damaged("Error (PNG): IHDR missing or not the first chunk.\n");
        }
        if (is_type(type, "tRNS")) {
            if (length > 256) fail_damaged("Error (PNG): tRNS too long.\n");
            keep = w.trns;
            keep_room = 256;
            w.trns_len = length;
        }
        for (int64_t left = length; left > 0;) {
            const size_t n =
                static_cast<size_t>(left < int64_t{sizeof buffer} ? left : int64_t{sizeof buffer});
            if (media_read(buffer, n) != n) fail_eof();
            crc = crc32_z(crc, buffer, n);
            if (keep != nullptr && keep_room >= length)
                std::memcpy(keep + (length - left), buffer, n);
            left -= static_cast<int64_t>(n);
        }
        uint8_t tail[4];
        if (media_read(tail, sizeof tail) != sizeof tail) fail_eof();
        if (be32(tail) != static_cast<uint32_t>(crc))
            fatal_named(exit_png_damaged, "Error (PNG): CRC mismatch in chunk <", name, ">.\n");

        if (is_type(type, "IDAT")) {
            if (idat_state == 2) fail_damaged("Error (PNG): IDAT chunks not contiguous.\n");
            if (idat_state == 0) png_idat_pos = pos;
            idat_state = 1;
            w.idat_bytes += length;
            png_idat_end = end;
        } else if (idat_state == 1) {
            idat_state = 2;
        }
        if (is_type(type, "PLTE")) {
            if (seen_plte) fail_damaged("Error (PNG): PLTE repeated.\n");
            if (idat_state != 0) fail_damaged("Error (PNG): PLTE after the pixel data.\n");
            if (length == 0 || length > 768 || length % 3 != 0)
                fail_damaged("Error (PNG): PLTE too long or not made of whole entries.\n");
            seen_plte = 1;
            png_plte_pos = pos;
            png_plte_entries = static_cast<int32_t>(length / 3);
        }
        if (is_type(type, "acTL")) w.animated = 1;
        if (!known_chunk(type)) {
            if ((type[0] & 0x20) == 0)
                fatal_named(exit_png_unsupported, "Error (PNG): Unknown critical chunk <", name,
                            ">.\n");
            if ((type[3] & 0x20) == 0 && !w.unsafe) {
                w.unsafe = 1;
                std::memcpy(w.unsafe_type, name, 5);
            }
        }
        pos = end;
        if (is_type(type, "IEND")) break;
    }
    if (png_idat_pos < 0) fail_damaged("Error (PNG): No pixel data (IDAT).\n");
}

// IHDR data:
//   0  4  width, 1..2^31 - 1       8  1  bit depth
//   4  4  height, 1..2^31 - 1      9  1  colour type: 0 grey, 2 RGB, 3 colour-mapped,
//  10  1  compression, 0                 4 grey and alpha, 6 RGBA
//  11  1  filter method, 0        12  1  interlace: 0 none, 1 Adam7
static void check_header(const png_walk &w)
{
    png_width = be32(w.ihdr);
    png_height = be32(w.ihdr + 4);
    png_bit_depth = w.ihdr[8];
    png_colour_type = w.ihdr[9];
    const int32_t d = png_bit_depth;
    int32_t valid = 0;
    switch (png_colour_type) {
    case 0:
        valid = d == 1 || d == 2 || d == 4 || d == 8 || d == 16;
        png_channels = 1;
        break;
    case 2:
        valid = d == 8 || d == 16;
        png_channels = 3;
        break;
    case 3:
        valid = d == 1 || d == 2 || d == 4 || d == 8;
        png_channels = 1;
        break;
    case 4:
        valid = d == 8 || d == 16;
        png_channels = 2;
        break;
    case 6:
        valid = d == 8 || d == 16;
        png_channels = 4;
        break;
    default: break;
    }
    if (png_width == 0 || png_height == 0 || png_width > 0x7FFFFFFF || png_height > 0x7FFFFFFF ||
        !valid || w.ihdr[10] != 0 || w.ihdr[11] != 0 || w.ihdr[12] > 1)
        fail_damaged("Error (PNG): IHDR values invalid.\n");
    if (png_colour_type == 3 && png_plte_pos < 0)
        fail_damaged("Error (PNG): PLTE missing for a colour-mapped picture.\n");
    if (png_colour_type == 3 && w.trns_len > png_plte_entries)
        fail_damaged("Error (PNG): tRNS has more entries than PLTE.\n");
}

static const char *colour_name(int32_t type)
{
    switch (type) {
    case 0: return "grey";
    case 2: return "RGB";
    case 3: return "colour-mapped";
    case 4: return "grey with alpha";
    default: return "RGBA";
    }
}

// Kinds of picture that are not carried, after the report.
static void check_carried(const png_walk &w)
{
    if (png_bit_depth < 8) {
        hint("PNG has %d bits per sample; 8 and 16 are carried. Convert it: "
             "convert in.png -depth 8 out.png\n",
             static_cast<int>(png_bit_depth));
        fatal(exit_png_unsupported, "Error (PNG): Bit depth not suited for steganography.\n");
    }
    if (w.ihdr[12] != 0) {
        hint("PNG is interlaced (Adam7). Convert it: convert in.png -interlace none out.png\n");
        fatal(exit_png_unsupported, "Error (PNG): Interlaced pictures are not carried.\n");
    }
    if (w.animated) {
        hint("PNG is animated (acTL). Keep its first frame: convert 'in.png[0]' out.png\n");
        fatal(exit_png_unsupported, "Error (PNG): Animated pictures are not carried.\n");
    }
    if (w.trns_len >= 0) {
        int32_t opaque = png_colour_type == 3;
        for (int64_t i = 0; opaque && i < w.trns_len; ++i)
            opaque = w.trns[i] == 255;
        if (!opaque) {
            hint("PNG marks transparency with a tRNS chunk. Give it an alpha channel: "
                 "convert in.png PNG32:out.png\n");
            fatal(exit_png_unsupported,
                  "Error (PNG): Transparency by tRNS is not carried - use an alpha channel.\n");
        }
    }
    const int64_t sample_bytes = png_bit_depth / 8;
    const int64_t row = png_width * png_channels * sample_bytes;
    if (row > png_max_row_bytes || png_height > png_max_pixel_bytes / row)
        fatal(exit_png_unsupported, "Error (PNG): Picture too large - more than 16 GiB of pixel "
                                    "data or 64 MiB a row.\n");
    // Deflate never expands data more than about 1032 times: pixel data that
    // would need more come from a file that cannot hold them.
    if ((row + 1) * png_height / png_max_expansion > w.idat_bytes)
        fatal(exit_png_pixels, "Error (PNG): Pixel data would expand beyond any real "
                               "compression ratio.\n");
    // The capacity report tells what a hide would do: it refuses the same.
    if ((hide_mode || info_mode()) && w.unsafe)
        fatal_named(exit_png_unsupported, "Error (PNG): Chunk <", w.unsafe_type,
                    "> is unsafe to copy into a changed picture.\n");
    if (hide_mode && media_stat.st_nlink > 1)
        fatal(exit_png_unsupported, "Error (PNG): The picture has several hard links; a new "
                                    "picture would replace only one of them.\n");
}

// ---- Decoding passes through libpng -------------------------------------------

struct png_pass {
    png_structp png;
    png_infop info;
};
static png_pass pass; // one decoding pass at a time, from pass_open to pass_close

[[noreturn]] static void library_error(png_structp, png_const_charp text)
{
    fatal_named(exit_png_pixels, "Error (PNG): Pixel data damaged (", text, ").\n");
}

static void library_warning(png_structp, png_const_charp) {}

static void read_source(png_structp png, png_bytep data, size_t n)
{
    FILE *f = static_cast<FILE *>(png_get_io_ptr(png));
    if (std::fread(data, 1, n, f) != n) fail_eof();
}

// A pass over the rows of f from its start; the chunk walk has checked the
// structure, so libpng sees only the pixel data's own faults.
static void pass_open(FILE *f)
{
    if (fseeko(f, 0, SEEK_SET) != 0) fail_eof();
    pass.png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, library_error, library_warning);
    if (pass.png == nullptr) fail_memory();
    pass.info = png_create_info_struct(pass.png);
    if (pass.info == nullptr) fail_memory();
    png_set_read_fn(pass.png, f, read_source);
    png_set_user_limits(pass.png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_set_keep_unknown_chunks(pass.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    // Every CRC was checked by the chunk walk: libpng does not compute them
    // again. The zlib stream's own checksum it does check.
    png_set_crc_action(pass.png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_read_info(pass.png, pass.info);
}

static void pass_row(uint8_t *row)
{
    png_read_row(pass.png, row, nullptr);
}

static void pass_close()
{
    png_destroy_read_struct(&pass.png, &pass.info, nullptr);
    pass.png = nullptr;
    pass.info = nullptr;
}

// A 16-bit sample is kept in the samples file as the two's complement value
// v - 32768, little-endian (its top bit flipped): the engine's 16-bit samples
// are signed, and so a step of one never wraps from 65535 to 0. The low bits
// stay as they are.
constexpr uint8_t sample_sign = 0x80;

static int64_t row_bytes()
{
    return png_width * png_channels * (png_bit_depth / 8);
}

// A nameless file in TMPDIR (or /tmp) that vanishes when closed.
static FILE *open_samples_file()
{
    FILE *f = open_scratch();
    if (f == nullptr) fatal(exit_temp_file, "Error: Unable to open temporary file");
    std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
    return f;
}

static void put_samples(FILE *f, const uint8_t *data, size_t n)
{
    if (f != nullptr && n != 0 && std::fwrite(data, 1, n, f) != n) fail_write();
}

// The colour table into the samples file as the colour-mapped scheme keeps
// it: blue, green, red for each entry. PLTE holds red, green, blue.
static void put_colour_table(FILE *picture, FILE *f)
{
    uint8_t plte[768];
    if (fseeko(picture, png_plte_pos + 8, SEEK_SET) != 0) fail_eof();
    const size_t n = static_cast<size_t>(png_plte_entries) * 3;
    if (std::fread(plte, 1, n, picture) != n) fail_eof();
    uint8_t table[768];
    for (size_t i = 0; i < n; i += 3) {
        table[i] = plte[i + 2];
        table[i + 1] = plte[i + 1];
        table[i + 2] = plte[i];
    }
    put_samples(f, table, n);
}

// Every row decoded once: the carrying samples go to f (when it is not
// nullptr) and are counted into sample_count. A colour-mapped index beyond
// the table ends the run.
static void decode_samples(FILE *picture, FILE *f)
{
    const int64_t n = row_bytes();
    uint8_t *row = static_cast<uint8_t *>(take_memory(static_cast<size_t>(n)));
    uint8_t *out = static_cast<uint8_t *>(take_memory(static_cast<size_t>(n)));
    const int32_t wide = png_bit_depth == 16;
    const int32_t alpha = png_colour_type == 4 || png_colour_type == 6;
    const int32_t bytes = wide ? 2 : 1;
    const int32_t pixel = png_channels * bytes;
    const int32_t colour = (alpha ? png_channels - 1 : png_channels) * bytes;
    int64_t samples = 0;
    png_transparent = 0;
    pass_open(picture);
    for (int64_t y = 0; y < png_height; ++y) {
        pass_row(row);
        if (png_colour_type == 3) {
            for (int64_t i = 0; i < n; ++i)
                if (row[i] >= png_plte_entries)
                    fail_damaged("Error (PNG): Pixel refers to an entry beyond the palette.\n");
        }
        size_t m = 0;
        if (!alpha && !wide) {
            put_samples(f, row, static_cast<size_t>(n));
            m = static_cast<size_t>(n);
        } else {
            for (int64_t p = 0; p < n; p += pixel) {
                const uint8_t *px = row + p;
                if (alpha && (px[colour] | px[pixel - 1]) == 0) {
                    ++png_transparent;
                    continue;
                }
                if (wide) {
                    for (int32_t i = 0; i < colour; i += 2) {
                        out[m + static_cast<size_t>(i)] = px[i + 1];
                        out[m + static_cast<size_t>(i) + 1] =
                            static_cast<uint8_t>(px[i] ^ sample_sign);
                    }
                } else {
                    std::memcpy(out + m, px, static_cast<size_t>(colour));
                }
                m += static_cast<size_t>(colour);
            }
            put_samples(f, out, m);
        }
        samples += static_cast<int64_t>(m);
    }
    pass_close();
    give_memory(out);
    give_memory(row);
    sample_count = samples / bytes;
}

// ---- Extraction of plain pictures: decoding beside the engine ------------------
//
// Extracting from a picture without alpha and palette, the rows are decoded on
// a second thread while the engine reads the samples already written: the
// thread writes them with pwrite (no stdio, no shared stream position), and
// png_next_piped hands the engine each stretch once it is in the file. The
// thread never ends the run: a libpng error ends its pass, and the engine's
// thread reports it when it asks for samples that will not come. Used only
// when fatal ends the process (no harness hook), so that no thread outlives a
// run in this process.

struct piped_decode {
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t moved;
    int picture_fd; // the picture, read with pread from picture_at
    int64_t picture_at;
    int samples_fd;    // the samples file, written with pwrite
    uint8_t *row;      // one row (taken before the thread starts)
    int64_t written;   // samples bytes in the file; under lock
    int32_t ended;     // 1 all rows decoded, 2 libpng failed; under lock
    char message[256]; // libpng's reason, when it failed
    int64_t served;    // samples bytes handed to the engine; engine's thread only
    int32_t started;   // 1 while the thread may run
};
static piped_decode piped;

static void piped_error(png_structp png, png_const_charp text)
{
    std::snprintf(piped.message, sizeof piped.message, "%s", text);
    png_longjmp(png, 1);
}

static void piped_read(png_structp png, png_bytep data, size_t n)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t k =
            pread(piped.picture_fd, data + done, n - done, static_cast<off_t>(piped.picture_at));
        if (k <= 0) png_error(png, "file ends early");
        done += static_cast<size_t>(k);
        piped.picture_at += k;
    }
}

// Publishes the bytes written so far and how the pass stands.
static void piped_publish(int64_t written, int32_t ended)
{
    pthread_mutex_lock(&piped.lock);
    piped.written = written;
    piped.ended = ended;
    pthread_cond_signal(&piped.moved);
    pthread_mutex_unlock(&piped.lock);
}

static void *piped_decode_rows(void *)
{
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, piped_error, library_warning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    int64_t written = 0;
    if (info == nullptr) {
        std::snprintf(piped.message, sizeof piped.message, "out of memory");
        png_destroy_read_struct(&png, nullptr, nullptr);
        piped_publish(written, 2);
        return nullptr;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        piped_publish(written, 2);
        return nullptr;
    }
    png_set_read_fn(png, nullptr, piped_read);
    png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_read_info(png, info);
    const int64_t n = png_width * png_channels * (png_bit_depth / 8);
    int64_t since = 0;
    for (int64_t y = 0; y < png_height; ++y) {
        png_read_row(png, piped.row, nullptr);
        if (png_bit_depth == 16)
            for (int64_t i = 0; i < n; i += 2) {
                const uint8_t high = piped.row[i];
                piped.row[i] = piped.row[i + 1];
                piped.row[i + 1] = static_cast<uint8_t>(high ^ sample_sign);
            }
        for (int64_t done = 0; done < n;) {
            const ssize_t k =
                pwrite(piped.samples_fd, piped.row + done, static_cast<size_t>(n - done),
                       static_cast<off_t>(written + done));
            if (k <= 0) png_error(png, "the samples file cannot be written");
            done += k;
        }
        written += n;
        // a batch at a time, so that the engine's thread is not woken per row
        if (written - since >= static_cast<int64_t>(batch_bytes) || y + 1 == png_height) {
            since = written;
            piped_publish(written, y + 1 == png_height);
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return nullptr;
}

// Starts the decoding thread; 0 when it could not start (the caller then
// decodes in this thread).
static int32_t piped_start(FILE *picture, FILE *samples)
{
    piped.picture_fd = fileno(picture);
    piped.picture_at = 0;
    piped.samples_fd = fileno(samples);
    piped.row = static_cast<uint8_t *>(take_memory(static_cast<size_t>(row_bytes())));
    piped.written = 0;
    piped.ended = 0;
    piped.message[0] = '\0';
    piped.served = 0;
    pthread_mutex_init(&piped.lock, nullptr);
    pthread_cond_init(&piped.moved, nullptr);
    piped.started = signals_start_thread(&piped.thread, piped_decode_rows, nullptr) == 0;
    if (!piped.started) give_memory(piped.row);
    return piped.started;
}

// The next stretch of samples the thread has written: at least a batch (the
// read-ahead window never meets the file's growing end), or all that is left.
// 0 after the last; a failed pass ends the run here.
static int64_t png_next_piped()
{
    const int64_t total = sample_count * sample_width;
    if (piped.served == total) {
        if (piped.started) {
            pthread_join(piped.thread, nullptr);
            piped.started = 0;
            give_memory(piped.row);
            std::fclose(png_source);
            png_source = nullptr;
        }
        return 0;
    }
    pthread_mutex_lock(&piped.lock);
    while (piped.ended == 0 && piped.written - piped.served < static_cast<int64_t>(batch_bytes))
        pthread_cond_wait(&piped.moved, &piped.lock);
    const int64_t written = piped.written;
    const int32_t ended = piped.ended;
    pthread_mutex_unlock(&piped.lock);
    if (ended == 2 && written == piped.served) {
        pthread_join(piped.thread, nullptr);
        piped.started = 0;
        fatal_named(exit_png_pixels, "Error (PNG): Pixel data damaged (", piped.message, ").\n");
    }
    const int64_t n = written - piped.served;
    // The window read before this stretch may have met the file's end then.
    media_io_reset();
    if (media_seek(png_samples_start + piped.served) != 0) fail_eof();
    piped.served = written;
    return n / sample_width;
}

int64_t png_next_block()
{
    if (png_block_done) return 0;
    png_block_done = 1;
    if (media_seek(png_samples_start) != 0) fail_eof();
    return sample_count;
}

// Colour-mapped: the palette scheme of bitmaps over the samples file, whose
// colour table has 3-byte entries at offset 0 and whose rows follow it.
static void install_palette(next_block_fn *slot)
{
    bmp_header_size = 12;
    bmp_palette_pos = 0;
    bmp_palette_entries = png_plte_entries;
    bmp_row_pos = png_samples_start;
    bmp_row_bytes = png_width;
    bmp_row_stride = png_width;
    bmp_rows_left = png_height;
    install_palette_carrier(slot, bmp_next_row);
    carrier_mapped = 1;
    carrier_width = static_cast<int32_t>(png_width);
}

int32_t open_png(next_block_fn *slot)
{
    uint8_t sig[7];
    for (uint8_t &b : sig)
        b = static_cast<uint8_t>(read_u8());
    if (std::memcmp(sig, "PNG", 3) != 0) return 0;
    if (std::memcmp(sig + 3, "\r\n\x1a\n", 4) != 0)
        fatal(exit_png_signature,
              "Error (PNG): Signature damaged (line endings converted in transfer?).\n");

    png_walk w;
    walk_chunks(w);
    check_header(w);

    report("PNG format detected, %s, %d bits per sample.\n", colour_name(png_colour_type),
           static_cast<int>(png_bit_depth));
    detail("Picture size %li x %li pixels.\n", static_cast<long>(png_width),
           static_cast<long>(png_height));
    if (png_colour_type == 3) detail("Palette entries: %i.\n", static_cast<int>(png_plte_entries));
    check_carried(w);

    // Info mode only counts; hiding and extracting go on in the samples file.
    // From the swap on the run holds the picture as png_source and the
    // samples file as media_file, so that an early end closes each once.
    FILE *picture = media_file;
    FILE *samples = nullptr;
    if (!info_mode()) {
        samples = open_samples_file();
        png_source = picture;
        media_file = samples;
        media_io_reset();
    }
    png_samples_start = 0;
    if (png_colour_type == 3) {
        put_colour_table(picture, samples);
        png_samples_start = int64_t{png_plte_entries} * 3;
    }
    const int32_t plain = png_colour_type == 0 || png_colour_type == 2;
    const int32_t piping = !hide_mode && samples != nullptr && plain && fatal_ends_process() &&
                           piped_start(picture, samples);
    if (piping)
        sample_count = png_width * png_height * png_channels;
    else
        decode_samples(picture, samples);
    if (png_colour_type == 4 || png_colour_type == 6)
        detail("Transparent pixels (carrying nothing): %li of %li.\n",
               static_cast<long>(png_transparent), static_cast<long>(png_width * png_height));
    if (samples != nullptr) {
        if (std::fflush(samples) != 0) fail_write();
        media_size = png_samples_start + sample_count * (png_bit_depth / 8);
        // the decoding thread reads the picture until its pass ends
        if (!hide_mode && !piping) {
            std::fclose(png_source);
            png_source = nullptr;
        }
    }

    if (png_colour_type == 3) {
        install_palette(slot);
    } else {
        install_plain_carrier(png_bit_depth / 8, png_bit_depth == 16 ? 4 : 2, little_endian);
        // The cost model of -p: a grid of 8-bit pixels when the samples form
        // one; a row of 16-bit samples, or one with transparent pixels left
        // out, is taken as a line of frames, as sound is.
        const int32_t alpha = png_colour_type == 4 || png_colour_type == 6;
        carrier_channels = alpha ? png_channels - 1 : png_channels;
        carrier_width = !alpha && png_bit_depth == 8 ? static_cast<int32_t>(png_width) : 0;
        *slot = piping ? png_next_piped : png_next_block;
    }
    png_block_done = 0;
    if (hide_mode) media_commit = png_commit;
    return 1;
}

// ---- The new picture ----------------------------------------------------------

// The samples file read back in order, a buffer at a time.
static uint8_t take_buffer[65536];
static size_t take_pos;
static size_t take_len;

static void take_samples(uint8_t *dst, size_t n)
{
    while (n > 0) {
        if (take_pos == take_len) {
            take_len = std::fread(take_buffer, 1, sizeof take_buffer, media_file);
            take_pos = 0;
            if (take_len == 0) fail_eof();
        }
        size_t k = take_len - take_pos;
        if (k > n) k = n;
        std::memcpy(dst, take_buffer + take_pos, k);
        take_pos += k;
        dst += k;
        n -= k;
    }
}

// Rows without alpha come from the samples file alone (16-bit samples turned
// back to big-endian); rows with alpha are decoded from the old picture again
// and take the new colour samples of every pixel that is not transparent.
static void next_new_row(uint8_t *row)
{
    const int64_t n = row_bytes();
    const int32_t wide = png_bit_depth == 16;
    const int32_t alpha = png_colour_type == 4 || png_colour_type == 6;
    if (!alpha) {
        take_samples(row, static_cast<size_t>(n));
        if (wide)
            for (int64_t i = 0; i < n; i += 2) {
                const uint8_t low = row[i];
                row[i] = static_cast<uint8_t>(row[i + 1] ^ sample_sign);
                row[i + 1] = low;
            }
        return;
    }
    pass_row(row);
    const int32_t bytes = wide ? 2 : 1;
    const int32_t pixel = png_channels * bytes;
    const int32_t colour = pixel - bytes;
    for (int64_t p = 0; p < n; p += pixel) {
        uint8_t *px = row + p;
        if ((px[colour] | px[pixel - 1]) == 0) continue;
        take_samples(px, static_cast<size_t>(colour));
        if (wide)
            for (int32_t i = 0; i < colour; i += 2) {
                const uint8_t low = px[i];
                px[i] = static_cast<uint8_t>(px[i + 1] ^ sample_sign);
                px[i + 1] = low;
            }
    }
}

// Bytes [from, to) of the old picture to out.
static void copy_source(FILE *out, int64_t from, int64_t to)
{
    static uint8_t buffer[65536];
    if (fseeko(png_source, from, SEEK_SET) != 0) fail_eof();
    for (int64_t left = to - from; left > 0;) {
        const size_t n =
            static_cast<size_t>(left < int64_t{sizeof buffer} ? left : int64_t{sizeof buffer});
        if (std::fread(buffer, 1, n, png_source) != n) fail_eof();
        if (std::fwrite(buffer, 1, n, out) != n) fail_write();
        left -= static_cast<int64_t>(n);
    }
}

// The colour table as the palette scheme left it, back into PLTE order.
static void put_new_plte(FILE *out)
{
    uint8_t table[768];
    const size_t n = static_cast<size_t>(png_plte_entries) * 3;
    if (fseeko(media_file, 0, SEEK_SET) != 0) fail_eof();
    if (std::fread(table, 1, n, media_file) != n) fail_eof();
    uint8_t plte[768];
    for (size_t i = 0; i < n; i += 3) {
        plte[i] = table[i + 2];
        plte[i + 1] = table[i + 1];
        plte[i + 2] = table[i];
    }
    png_put_chunk(out, "PLTE", plte, n);
}

static char *replace_temp; // the new picture's temporary name while it has one
static void remove_replace_temp()
{
    signals_file_live(0);
    if (replace_temp != nullptr) unlink(replace_temp);
}

static void sync_directory(const char *dir)
{
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd);
    close(fd);
}

void png_commit()
{
    if (std::fflush(media_file) != 0 || std::ferror(media_file)) fail_write();
    // The new picture goes beside the file itself, also behind a symbolic link.
    // The names are scratch of this call (no heap, so that an early end
    // leaves nothing taken).
    static char target[PATH_MAX];
    static char dir[PATH_MAX];
    static char temp_name[PATH_MAX + 64];
    if (realpath(media_name, target) == nullptr) fail_write();
    std::memcpy(dir, target, sizeof dir);
    char *slash = std::strrchr(dir, '/');
    if (slash == dir)
        slash[1] = '\0';
    else
        *slash = '\0';

    int fd = open_nameless(dir);
    char link_from[64];
    std::snprintf(link_from, sizeof link_from, "/proc/self/fd/%d", fd);
    if (fd >= 0 && access(link_from, F_OK) != 0) {
        // Without /proc the nameless file could not be given a name.
        close(fd);
        fd = -1;
    }
    int32_t nameless = fd >= 0;
    const size_t name_room = sizeof temp_name;
    replace_temp = nullptr;
    if (!nameless) {
        std::snprintf(temp_name, name_room, "%s.XXXXXX", target);
        fd = signals_make_file(temp_name, 1); // a signal during the writing removes it
        if (fd >= 0) {
            replace_temp = temp_name;
            fatal_cleanup = remove_replace_temp;
        }
    }
    if (fd < 0)
        fatal_named(exit_write_failed, "Error (PNG): Cannot write a new picture beside <",
                    media_name, ">.\n");
    FILE *out = fdopen(fd, "wb");
    if (out == nullptr) fail_write();
    png_output = out;
    std::setvbuf(out, nullptr, _IOFBF, 1 << 16);

    int64_t at = 0;
    if (png_colour_type == 3) {
        copy_source(out, 0, png_plte_pos);
        put_new_plte(out);
        at = png_plte_pos + 12 + int64_t{png_plte_entries} * 3;
    }
    copy_source(out, at, png_idat_pos);
    if (fseeko(media_file, png_samples_start, SEEK_SET) != 0) fail_eof();
    take_pos = 0;
    take_len = 0;
    const int32_t alpha = png_colour_type == 4 || png_colour_type == 6;
    if (alpha) pass_open(png_source);
    const int32_t pixel_bytes = png_channels * (png_bit_depth / 8);
    png_put_pixels(out, png_height, row_bytes(), pixel_bytes, next_new_row);
    if (alpha) pass_close();
    struct stat st;
    if (fstat(fileno(png_source), &st) != 0) fail_write();
    copy_source(out, png_idat_end, static_cast<int64_t>(st.st_size));

    if (std::fflush(out) != 0 || std::ferror(out)) fail_write();
    media_new_size = static_cast<int64_t>(ftello(out));
    // Owner first: a change of owner clears the set-user and set-group bits.
    if (fchown(fd, media_stat.st_uid, media_stat.st_gid) != 0 && errno != EPERM) fail_write();
    if (fchmod(fd, media_stat.st_mode & 07777) != 0) fail_write();
    if (fsync(fd) != 0) fail_write();
    if (png_fail_before_replace) fail_write();
    // The name starts to move: from here no signal ends the run before it
    // exits, so that its status says whether the name holds the new picture.
    signals_hold();

    if (nameless) {
        for (int32_t k = 0;; ++k) {
            std::snprintf(temp_name, name_room, "%s.%ld.%d", target, static_cast<long>(getpid()),
                          static_cast<int>(k));
            if (linkat(AT_FDCWD, link_from, AT_FDCWD, temp_name, AT_SYMLINK_FOLLOW) == 0) break;
            if (errno != EEXIST || k == 100) fail_write();
        }
        replace_temp = temp_name;
        fatal_cleanup = remove_replace_temp;
    }
    if (rename(temp_name, target) != 0) fail_write();
    // From here the name holds the new picture, synced: nothing that fails
    // now can take it back, so nothing ends the run (the directory's entry is
    // made durable where the system allows).
    replace_temp = nullptr;
    fatal_cleanup = nullptr;
    signals_release();
    png_output = nullptr;
    sync_directory(dir);
    std::fclose(out);
    std::fclose(png_source);
    png_source = nullptr;
}

// A decoding thread lives only in a run that fatal ends with the process,
// so a new run finds none: only the record is put back.
static void png_piped_reset()
{
    piped.started = 0;
    piped.served = 0;
    piped.written = 0;
    piped.ended = 0;
}

static void png_write_reset()
{
    take_pos = 0;
    take_len = 0;
    replace_temp = nullptr;
}

#else // no libpng or zlib in this build

static void png_write_reset() {}
static void png_piped_reset() {}

int32_t png_available()
{
    return 0;
}

int32_t open_png(next_block_fn *)
{
    uint8_t sig[3];
    for (uint8_t &b : sig)
        b = static_cast<uint8_t>(read_u8());
    if (std::memcmp(sig, "PNG", 3) != 0) return 0;
    fatal(exit_png_unsupported, "Error (PNG): No PNG support: built without libpng and zlib.\n");
}

int64_t png_next_block()
{
    return 0;
}

void png_commit() {}

#endif

} // namespace nimbrook
