// Decoding and checking of fuzz inputs. The media file, the payload and the
// extraction output are anonymous in-memory files (memfd_create) named by their
// /proc/self/fd paths, so the driver runs exactly as from the command line:
// arguments, open, fstat, fdopen, close and time stamps included.
#include "support/fuzz_cases.h"

#include "base/console.h"
#include "front/seal.h"

#include "support/bmp_builder.h"
#include "support/capacity.h"
#include "support/carrier_map.h"
#include "support/inprocess.h"
#include "support/png_builder.h"
#include "support/voc_builder.h"
#include "support/wav_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace nimbrook_test
{

namespace
{

struct mem_file {
    int fd = -1;
    std::string path;
};

mem_file open_mem_file(const char *name)
{
    mem_file m;
    m.fd = memfd_create(name, 0);
    if (m.fd < 0) std::abort();
    m.path = "/proc/self/fd/" + std::to_string(m.fd);
    return m;
}

mem_file &media_mem()
{
    static mem_file m = open_mem_file("media");
    return m;
}

mem_file &payload_mem()
{
    static mem_file m = open_mem_file("payload");
    return m;
}

mem_file &output_mem()
{
    static mem_file m = open_mem_file("output");
    return m;
}

void put_mem(const mem_file &m, const bytes &b)
{
    if (ftruncate(m.fd, 0) != 0) std::abort();
    size_t done = 0;
    while (done < b.size()) {
        const ssize_t n = pwrite(m.fd, b.data() + done, b.size() - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
}

bytes get_mem(const mem_file &m)
{
    struct stat st;
    if (fstat(m.fd, &st) != 0) std::abort();
    bytes b(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < b.size()) {
        const ssize_t n = pread(m.fd, b.data() + done, b.size() - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    return b;
}

enum { mode_info = 0, mode_extract = 1, mode_hide = 2 };

// Switches other than the mode, from a switch byte (see the header).
std::vector<std::string> switches_of(uint8_t s)
{
    std::vector<std::string> args;
    const int level = s >> 2 & 3;
    if (level == 1) args.push_back("-q");
    if (level >= 2) args.push_back("-v");
    if (s & 0x10) args.push_back("-nf");
    if (s & 0x20) args.push_back("-nc");
    if ((s >> 6) == 1) args.push_back("-u");
    if ((s >> 6) == 2) args.push_back("-nu");
    return args;
}

std::string describe(const char *what, int status)
{
    return std::string(what) + " (status " + std::to_string(status) + ")";
}

// Extracts from the media as it is now (with -p when sealed) and compares with payload.
std::string check_extraction(const bytes &payload, bool sealed)
{
    const bytes media = get_mem(media_mem());
    put_mem(output_mem(), bytes{});
    std::vector<std::string> args = {"-x", "-q", media_mem().path, output_mem().path};
    if (sealed) {
        args.insert(args.begin(), "-p");
        // A run overwrites the variable's value once it has read it.
        set_passphrase_variable("fuzz");
    }
    const inprocess_result r = run_in_process(args);
    if (r.status != nimbrook::exit_ok)
        return describe("extraction after a successful hide failed", r.status);
    if (get_mem(media_mem()) != media) return "extraction changed the media file";
    if (get_mem(output_mem()) != payload) return "extracted payload differs from the hidden one";
    return "";
}

// With NIMBROOK_FUZZ_DUMP set to a directory, the run's media file, payload and
// arguments are written there (media, payload, args), for a look at a finding.
void dump_case(const bytes &media, const bytes &payload, const std::vector<std::string> &args)
{
    const char *dir = std::getenv("NIMBROOK_FUZZ_DUMP");
    if (dir == nullptr) return;
    const std::string d = dir;
    auto put = [](const std::string &path, const void *p, size_t n) {
        FILE *f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) return;
        if (n != 0 && std::fwrite(p, 1, n, f) != n) std::perror(path.c_str());
        std::fclose(f);
    };
    put(d + "/media", media.data(), media.size());
    put(d + "/payload", payload.data(), payload.size());
    std::string line;
    for (const std::string &a : args)
        line += a + "\n";
    put(d + "/args", line.data(), line.size());
}

fuzz_outcome check_run(const bytes &media, const bytes &payload, std::vector<std::string> args,
                       int mode);

// The capacity the info run reported must hold: a payload of that many bytes
// hides (and, by the checks of the hide, extracts again).
std::string check_claim(const bytes &media, const std::string &report)
{
    const size_t at = report.rfind("You may hide up to ");
    if (at == std::string::npos) return "info run without its capacity line";
    const long claimed = std::strtol(report.c_str() + at + 19, nullptr, 10);
    if (claimed <= 0) return ""; // a carrier too small for its prefix reports 0
    const fuzz_outcome o =
        check_run(media, random_payload(static_cast<size_t>(claimed), 5), {"-q"}, mode_hide);
    if (!o.broken.empty()) return o.broken;
    // The info run reads no pixels; a colour-mapped picture showing an entry
    // beyond its short colour table is refused (7) only once hiding reads them.
    if (o.status == nimbrook::exit_unknown_format && media[0] == 'B') return "";
    // Nor does it see that a colour-mapped picture's pixels show a single
    // colour, which has no partner to trade parities with: hiding refuses it (8).
    if (o.status == nimbrook::exit_capacity && media[0] == 'B' &&
        o.err.find("no colour to pair") != std::string::npos)
        return "";
    if (o.status != nimbrook::exit_ok)
        return describe("hiding the capacity the info run reported failed", o.status);
    return "";
}

// The arguments of a run in mode on the media at media_path: the mode goes in
// front (of conflicting switches the leftmost wins, and -v or -q in front of
// -i would make the run an extraction), then the media, then the payload or
// the output, emptied.
std::vector<std::string> mode_args(std::vector<std::string> args, int mode,
                                   const std::string &media_path)
{
    if (mode == mode_info) args.insert(args.begin(), "-i");
    if (mode == mode_extract) args.insert(args.begin(), "-x");
    args.push_back(media_path);
    if (mode == mode_hide) args.push_back(payload_mem().path);
    if (mode == mode_extract) {
        put_mem(output_mem(), bytes{});
        args.push_back(output_mem().path);
    }
    return args;
}

// One run in the given mode, and every check that applies to it.
fuzz_outcome check_run(const bytes &media, const bytes &payload, std::vector<std::string> args,
                       int mode)
{
    put_mem(media_mem(), media);
    put_mem(payload_mem(), payload);
    args = mode_args(std::move(args), mode, media_mem().path);
    dump_case(media, payload, args);
    const inprocess_result r = run_in_process(args, mode == mode_info || mode == mode_hide);
    fuzz_outcome o;
    o.status = r.status;
    o.err = r.err;
    if (!known_status(r.status)) {
        o.broken = describe("status not in the table", r.status);
        return o;
    }
    const bytes after = get_mem(media_mem());
    if (after.size() != media.size()) {
        o.broken = describe("media file changed its size", r.status);
        return o;
    }
    if (mode != mode_hide) {
        if (after != media) o.broken = describe("info or extraction changed the media", r.status);
        if (o.broken.empty() && mode == mode_info && r.status == nimbrook::exit_ok)
            o.broken = check_claim(media, r.err);
        return o;
    }
    // Every block is checked at recognition and the in-memory files neither
    // shrink nor fail, so a hide that ends for anything but memory, the payload
    // or a write must have ended before the first write.
    const bool may_have_written = r.status == nimbrook::exit_memory ||
                                  r.status == nimbrook::exit_past_end ||
                                  r.status == nimbrook::exit_write_failed;
    if (r.status != nimbrook::exit_ok && (!r.loop_started || !may_have_written) && after != media) {
        o.broken = describe("hide that stopped before its main loop changed the media", r.status);
        return o;
    }
    const long outside = first_change_outside(media, after);
    if (outside >= 0) {
        o.broken = describe(
            ("byte " + std::to_string(outside) + " outside the carrier changed").c_str(), r.status);
        return o;
    }
    if (r.status == nimbrook::exit_ok)
        o.broken =
            check_extraction(payload, std::find(args.begin(), args.end(), "-p") != args.end());
    return o;
}

fuzz_outcome run_format_input(uint8_t letter, const uint8_t *data, size_t size)
{
    // Missing switch and length bytes count as 0: an info run on an empty file.
    const uint8_t s = size > 0 ? data[0] : 0;
    const size_t skip = size < 2 ? size : 2;
    const size_t rest = size - skip;
    const size_t tail = size > 1 && data[1] < rest ? data[1] : rest;
    bytes media(data + skip, data + skip + (rest - tail));
    const bytes payload(data + skip + (rest - tail), data + size);
    if (!media.empty()) media[0] = letter;
    const int mode = (s & 3) >= 2 ? mode_hide : s & 3;
    return check_run(media, payload, switches_of(s), mode);
}

// Reads the input byte by byte; past its end a generator takes over, so that a
// short input still describes a whole file.
struct byte_feed {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;
    uint32_t state;
    uint8_t next()
    {
        if (pos < size) return data[pos++];
        return static_cast<uint8_t>(next_random(state));
    }
};

// Palette target layout:
//   0  switches as for the format targets; the mode is always hide
//   1  payload length L, taken off the end of the input
//   2  info header: 0 12 bytes, 1 40 bytes, 2 64 bytes, 3 40 bytes top-down
//   3  width - 1, 4  height - 1 (each modulo 48)
//   5  colour table entries, 0 for 256 (a shorter table ends where the pixels begin)
//   6  bit 0: pixel bytes taken as they are (else modulo the table size);
//      bit 1: the colours-used field holds the table size; bit 2: a wide
//      picture, width 1 + 48 times byte 3 and height 1 + byte 4 modulo 6
//   7.. the colour table (blue, green, red per entry), then the pixels
fuzz_outcome run_palette_input(const uint8_t *data, size_t size)
{
    const size_t length = size > 1 ? data[1] : 0;
    const size_t tail = size > 7 ? (length < size - 7 ? length : size - 7) : 0;
    const bytes payload(data + size - tail, data + size);
    byte_feed in{data, size - tail, 0, static_cast<uint32_t>(size) * 2654435761u + 7};
    const uint8_t s = in.next();
    in.next();
    const uint8_t kind = in.next() & 3;
    const int header = kind == 0 ? 12 : kind == 2 ? 64 : 40;
    const uint8_t w = in.next(), hb = in.next();
    const uint8_t e = in.next();
    const int entries = e == 0 ? 256 : e;
    const uint8_t flags = in.next();
    // Wide pictures have rows longer than a chunk of samples.
    const bool wide = flags & 4;
    const int width = wide ? 1 + w * 48 : 1 + w % 48;
    int height = wide ? 1 + hb % 6 : 1 + hb % 48;
    if (kind == 3) height = -height;

    const int entry = header == 12 ? 3 : 4;
    const uint32_t offset = static_cast<uint32_t>(14 + header + entries * entry);
    const int rows = height < 0 ? -height : height;
    const int stride = (width + 3) & ~3;
    bytes f;
    auto u16 = [&f](uint32_t v) {
        f.push_back(static_cast<uint8_t>(v));
        f.push_back(static_cast<uint8_t>(v >> 8));
    };
    auto u32 = [&u16](uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    f.push_back('B');
    f.push_back('M');
    u32(offset + static_cast<uint32_t>(stride * rows));
    u32(0);
    u32(offset);
    u32(static_cast<uint32_t>(header));
    if (header == 12) {
        u16(static_cast<uint32_t>(width));
        u16(static_cast<uint32_t>(height));
        u16(1);
        u16(8);
    } else {
        u32(static_cast<uint32_t>(width));
        u32(static_cast<uint32_t>(height));
        u16(1);
        u16(8);
        u32(0);
        u32(static_cast<uint32_t>(stride * rows));
        u32(2835);
        u32(2835);
        u32(flags & 2 ? static_cast<uint32_t>(entries) : 0);
        u32(0);
        f.resize(f.size() + static_cast<size_t>(header - 40), 0);
    }
    for (int i = 0; i < entries; ++i) {
        for (int c = 0; c < 3; ++c)
            f.push_back(in.next());
        if (entry == 4) f.push_back(0);
    }
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint8_t v = in.next();
            f.push_back(flags & 1 ? v : static_cast<uint8_t>(v % entries));
        }
        for (int x = width; x < stride; ++x)
            f.push_back(0xA5); // padding
    }
    return check_run(f, payload, switches_of(s), mode_hide);
}

// Round-trip target layout:
//   0     carrier kind, modulo 12 (see below)
//   1..3  layout bytes a, b, c
//   4     payload size: k < 255 gives k/254 of the exact capacity, 255 one byte more
//   5     switches as for the format targets; the mode is always hide, bit 0
//         adds -p (passphrase from NIMBROOK_PASSPHRASE) and bit 1 adds -m
//   6..9  seed of the contents
//   10    224 and above: a large carrier (sound blocks 40 times as long, bitmaps
//         1 + 48 b pixels wide and 1 + c modulo 6 rows high)
fuzz_outcome run_roundtrip_input(const uint8_t *data, size_t size)
{
    byte_feed in{data, size, 0, static_cast<uint32_t>(size) + 11};
    uint8_t h[11];
    for (uint8_t &x : h)
        x = in.next();
    // Large carriers: blocks and rows longer than a chunk of samples.
    const bool large = h[10] >= 224;
    const uint32_t scale = large ? 40 : 1;
    const uint8_t kind = h[0] % 12, a = h[1], b = h[2], c = h[3], k = h[4];
    const uint32_t seed =
        uint32_t{h[6]} | uint32_t{h[7]} << 8 | uint32_t{h[8]} << 16 | uint32_t{h[9]} << 24;
    media_case m;
    bool may_refuse = false; // set where the palette scheme finds no partner
    std::vector<size_t> chunks;
    for (int i = 0; i <= a % 3; ++i)
        chunks.push_back(scale * (1 + (i == 0 ? b : c) * 7u + (a >> 2)));
    switch (kind) {
    case 0: m = make_wav(8, 1, chunks, seed, a & 0x80); break;
    case 1: m = make_wav(8, 2, chunks, seed, a & 0x80); break;
    case 2: m = make_wav(12, 1 + (a >> 6 & 1), chunks, seed, a & 0x80); break;
    case 3: m = make_wav(16, 1, chunks, seed, a & 0x80); break;
    case 4: m = make_wav(16, 2, chunks, seed, a & 0x80); break;
    case 5: m = make_voc({{1, scale * (1 + b * 5u)}, {1, 1 + c * 3u}}, seed); break;
    case 6: m = make_voc({{8, scale * (1 + b * 9u)}, {2, 1 + c * 1u}}, seed); break;
    case 7:
        m = make_voc({{5, a % 20u}, {1, 1 + b * 3u}, {9, c * 1u}, {2, scale * (1 + c * 2u)}}, seed);
        break;
    default: {
        bmp_layout l;
        l.header = a % 3 == 0 ? 12 : a % 3 == 1 ? 40 : 64;
        l.width = large ? 1 + b * 48 : 1 + b % 40;
        l.height = large ? 1 + c % 6 : 1 + c % 40;
        if (l.header != 12 && (a & 4)) l.height = -l.height;
        if (kind == 8) l.bits = 24;
        if (kind >= 9) l.bits = 8;
        if (kind == 10) l.colours = 256;
        if (kind == 11) {
            l.colours = 1 + (a >> 3) % 255;
            l.table_entries = (a & 8) && l.header != 12 ? l.colours : 256;
            l.used_count = (a & 16) != 0;
        }
        m = make_bmp(l, seed);
        // Only entry 0 shown and -nu: no used entry of the other parity, and no
        // free slot may be taken, so the scheme refuses the picture.
        may_refuse = m.only_entry_0 && (h[5] >> 6) == 2;
    }
    }
    const int64_t capacity = exact_capacity(m.samples, m.density);
    int64_t length = capacity < 0 ? 0 : capacity * k / 254;
    if (k == 255) length = capacity + 1;
    // Bit 0 of the switch byte seals the payload under the passphrase of the
    // variable (in a build that has it); the stored form is larger, and the
    // capacity counts it.
    const bool sealed = (h[5] & 1) && nimbrook::seal_available();
    std::vector<std::string> args = switches_of(h[5]);
    if (sealed) {
        args.push_back("-p");
        set_passphrase_variable("fuzz");
    }
    const bytes payload = random_payload(static_cast<size_t>(length), seed);
    if (h[5] & 2) args.push_back("-m");
    fuzz_outcome o = check_run(m.file, payload, args, mode_hide);
    if (!o.broken.empty()) return o;
    // Under -p the room is the keyed layout's.
    const int64_t room = sealed ? keyed_capacity(m.samples) : capacity;
    const int expected = length <= room ? nimbrook::exit_ok : nimbrook::exit_capacity;
    if (o.status != expected && !may_refuse)
        o.broken = describe(expected == 0 ? "hide within capacity failed" : "hide past capacity",
                            o.status);
    return o;
}

// A PNG picture is replaced by a new file when hiding, so it lives in a real
// directory of its own (not an in-memory file), which must hold nothing else
// after every run; one input's directory goes at its end. The name is no
// heap block, so that the fuzz harness never sees it taken or given back.
char png_dir_name[64];

std::string png_dir()
{
    if (png_dir_name[0] == '\0') {
        std::snprintf(png_dir_name, sizeof png_dir_name, "/tmp/nimbrook-fuzz-png-XXXXXX");
        if (mkdtemp(png_dir_name) == nullptr) std::abort();
    }
    return png_dir_name;
}

void png_dir_remove()
{
    if (png_dir_name[0] == '\0') return;
    unlink((std::string(png_dir_name) + "/media.png").c_str());
    rmdir(png_dir_name);
    png_dir_name[0] = '\0';
}

int entries_in(const std::string &dir)
{
    int n = 0;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) std::abort();
    while (dirent *e = readdir(d))
        n += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
    closedir(d);
    return n;
}

void put_path(const std::string &path, const bytes &b)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || (!b.empty() && std::fwrite(b.data(), 1, b.size(), f) != b.size()))
        std::abort();
    std::fclose(f);
}

bytes get_path(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return {};
    bytes b;
    uint8_t buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        b.insert(b.end(), buf, buf + n);
    std::fclose(f);
    return b;
}

// Every chunk's CRC made right, as far as whole chunks go.
void fix_png_crcs(bytes &f)
{
    size_t pos = 8;
    while (pos + 12 <= f.size()) {
        const size_t n = size_t{f[pos]} << 24 | size_t{f[pos + 1]} << 16 | size_t{f[pos + 2]} << 8 |
                         size_t{f[pos + 3]};
        if (n > f.size() - pos - 12) break;
        const bytes chunk = png_chunk(std::string(f.begin() + static_cast<long>(pos) + 4,
                                                  f.begin() + static_cast<long>(pos) + 8),
                                      bytes(f.begin() + static_cast<long>(pos) + 8,
                                            f.begin() + static_cast<long>(pos + 8 + n)));
        std::copy(chunk.end() - 4, chunk.end(), f.begin() + static_cast<long>(pos + 8 + n));
        pos += 12 + n;
    }
}

fuzz_outcome check_png_run(const bytes &media, const bytes &payload, std::vector<std::string> args,
                           int mode);

// A hide that succeeded: the new picture decodes, keeps every chunk but the
// pixel data and the colour table, and gives the payload back.
std::string check_png_hidden(const bytes &media, const bytes &after, const bytes &payload)
{
    const png_decoded a = decode_png(media), b = decode_png(after);
    if (!b.ok) return "the new picture does not decode";
    if (png_kept_chunks(a) != png_kept_chunks(b))
        return "a chunk other than the pixel data changed, or the order of the chunks";
    // (the kit's strict decoder may refuse a cover that the program reads)
    if (a.ok && a.picture.rows.size() != b.picture.rows.size())
        return "the new picture has other rows";
    const std::string path = png_dir() + "/media.png";
    put_mem(output_mem(), bytes{});
    const inprocess_result r = run_in_process({"-x", "-q", path, output_mem().path});
    if (r.status != nimbrook::exit_ok)
        return describe("extraction after a successful hide failed", r.status);
    if (get_path(path) != after) return "extraction changed the media file";
    if (get_mem(output_mem()) != payload) return "extracted payload differs from the hidden one";
    return "";
}

fuzz_outcome check_png_run(const bytes &media, const bytes &payload, std::vector<std::string> args,
                           int mode)
{
    const std::string path = png_dir() + "/media.png";
    put_path(path, media);
    put_mem(payload_mem(), payload);
    args = mode_args(std::move(args), mode, path);
    dump_case(media, payload, args);
    const inprocess_result r = run_in_process(args, mode == mode_info || mode == mode_hide);
    fuzz_outcome o;
    o.status = r.status;
    o.err = r.err;
    const bytes after = get_path(path);
    if (!known_status(r.status))
        o.broken = describe("status not in the table", r.status);
    else if (entries_in(png_dir()) != 1)
        o.broken = describe("a file was left beside the picture", r.status);
    else if ((mode != mode_hide || r.status != nimbrook::exit_ok) && after != media)
        o.broken = describe("a run that did not hide, or failed, changed the picture", r.status);
    else if (mode == mode_hide && r.status == nimbrook::exit_ok)
        o.broken = check_png_hidden(media, after, payload);
    else if (mode == mode_info && r.status == nimbrook::exit_ok) {
        const size_t at = r.err.rfind("You may hide up to ");
        const long claimed =
            at == std::string::npos ? -1 : std::strtol(r.err.c_str() + at + 19, nullptr, 10);
        if (claimed < 0) o.broken = "info run without its capacity line";
        if (claimed > 0) {
            const fuzz_outcome h = check_png_run(
                media, random_payload(static_cast<size_t>(claimed), 5), {"-q"}, mode_hide);
            o.broken = h.broken;
            if (o.broken.empty() && h.status != nimbrook::exit_ok)
                o.broken = describe("hiding the capacity the info run reported failed", h.status);
        }
    }
    return o;
}

// PNG target layout:
//   0   switches as for the format targets
//   1   payload length L, taken off the end of the input
//   2   bit 0: every chunk's CRC made right; bit 1: -m when hiding
//   3.. the picture after the 8-byte signature
fuzz_outcome run_png_input(const uint8_t *data, size_t size)
{
    const uint8_t s = size > 0 ? data[0] : 0;
    const uint8_t flags = size > 2 ? data[2] : 0;
    const size_t skip = size < 3 ? size : 3;
    const size_t rest = size - skip;
    const size_t tail = size > 1 && data[1] < rest ? data[1] : rest;
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    bytes media(8 + rest - tail);
    std::copy(signature, signature + 8, media.begin());
    std::copy(data + skip, data + skip + (rest - tail), media.begin() + 8);
    const bytes payload(data + skip + (rest - tail), data + size);
    if (flags & 1) fix_png_crcs(media);
    const int mode = (s & 3) >= 2 ? mode_hide : s & 3;
    std::vector<std::string> args = switches_of(s);
    if (mode == mode_hide && (flags & 2)) args.push_back("-m");
    const fuzz_outcome o = check_png_run(media, payload, args, mode);
    png_dir_remove();
    return o;
}

} // namespace

bool fuzz_target_named(const std::string &name, fuzz_target *target)
{
    static const struct {
        const char *name;
        fuzz_target target;
    } names[] = {{"wav", fuzz_target::wav},
                 {"voc", fuzz_target::voc},
                 {"bmp", fuzz_target::bmp},
                 {"palette", fuzz_target::palette},
                 {"roundtrip", fuzz_target::roundtrip},
                 {"png", fuzz_target::png}};
    for (const auto &n : names) {
        if (name == n.name) {
            *target = n.target;
            return true;
        }
    }
    return false;
}

fuzz_outcome run_fuzz_input(fuzz_target target, const uint8_t *data, size_t size)
{
    switch (target) {
    case fuzz_target::wav: return run_format_input('R', data, size);
    case fuzz_target::voc: return run_format_input('C', data, size);
    case fuzz_target::bmp: return run_format_input('B', data, size);
    case fuzz_target::palette: return run_palette_input(data, size);
    case fuzz_target::roundtrip: return run_roundtrip_input(data, size);
    case fuzz_target::png: return run_png_input(data, size);
    }
    return {};
}

} // namespace nimbrook_test
