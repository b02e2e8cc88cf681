// Filtering and compression of a new picture's pixel data. The rows are cut
// into slices that threads filter and deflate at the same time; each slice is
// a run of deflate blocks that ends on a byte boundary (a sync flush, the last
// one a final block), primed with the 32 KiB that precede it, so that the
// slices put one after another are the one zlib stream of the picture, its
// checksum combined from theirs. Owns nothing between calls: the buffers live
// for one call.
#include "formats/png_write.h"
#include "base/console.h"
#include "base/memory.h"
#include "base/signals.h"

#if NIMBROOK_HAVE_PNG
#include <cstring>
#include <pthread.h>
#include <unistd.h>
#include <zlib.h>

namespace nimbrook
{

// Raw bytes of one slice: enough that the threads' start and the primed
// window cost little (a 4000 x 3000 picture compresses 0.02 % larger than in
// 1 MiB slices), few enough that a round of slices and the compressors'
// state stay near 10 MiB.
constexpr int64_t slice_target = int64_t{1} << 18;
constexpr int32_t most_threads = 8;
// The compressor's window: the bytes a slice is primed with.
constexpr int64_t deflate_window = 32768;
// Data bytes of one IDAT chunk.
constexpr size_t idat_room = size_t{1} << 18;
// Compression level and strategy: near the sizes other writers reach for
// photographs, at a speed the threads turn into a fraction of theirs.
constexpr int deflate_level = 5;
constexpr int deflate_strategy = Z_FILTERED;

static void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

static void put_bytes(FILE *out, const uint8_t *data, size_t n)
{
    if (n != 0 && std::fwrite(data, 1, n, out) != n) fail_write();
}

void png_put_chunk(FILE *out, const char *type, const uint8_t *data, size_t n)
{
    uint8_t head[8];
    put_be32(head, static_cast<uint32_t>(n));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0, head + 4, 4);
    if (n != 0) crc = crc32_z(crc, data, n);
    uint8_t tail[4];
    put_be32(tail, static_cast<uint32_t>(crc));
    put_bytes(out, head, sizeof head);
    put_bytes(out, data, n);
    put_bytes(out, tail, sizeof tail);
}

// The zlib stream goes out in IDAT chunks of idat_room bytes, the last shorter.
struct idat_writer {
    FILE *out;
    uint8_t *buffer; // idat_room bytes
    size_t held;
    int64_t written; // bytes of the chunks written
};

static void idat_flush(idat_writer &w)
{
    if (w.held == 0) return;
    png_put_chunk(w.out, "IDAT", w.buffer, w.held);
    w.written += static_cast<int64_t>(w.held) + 12;
    w.held = 0;
}

static void idat_add(idat_writer &w, const uint8_t *data, size_t n)
{
    while (n > 0) {
        size_t k = idat_room - w.held;
        if (k > n) k = n;
        std::memcpy(w.buffer + w.held, data, k);
        w.held += k;
        data += k;
        n -= k;
        if (w.held == idat_room) idat_flush(w);
    }
}

// Sum of the filtered bytes taken as signed: the smaller, the better the row
// tends to compress.
static uint64_t filtered_cost(const uint8_t *f, int64_t n)
{
    uint64_t sum = 0;
    for (int64_t i = 0; i < n; ++i) {
        const int32_t v = static_cast<int8_t>(f[i]);
        sum += static_cast<uint64_t>(v < 0 ? -v : v);
    }
    return sum;
}

static inline uint8_t paeth(uint8_t a, uint8_t b, uint8_t c)
{
    const int32_t pa = b > c ? b - c : c - b;
    const int32_t pb = a > c ? a - c : c - a;
    const int32_t p2 = a + b - 2 * c;
    const int32_t pc = p2 < 0 ? -p2 : p2;
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// row filtered with filter type t (1 sub, 2 up, 3 average, 4 Paeth) into
// out[1..n], out[0] = t. above is the row before, or a row of zeros.
static void apply_filter(int32_t t, const uint8_t *row, const uint8_t *above, int64_t n,
                         int32_t bpp, uint8_t *out)
{
    out[0] = static_cast<uint8_t>(t);
    uint8_t *f = out + 1;
    const int64_t lead = bpp < n ? bpp : n;
    switch (t) {
    case 1:
        for (int64_t i = 0; i < lead; ++i)
            f[i] = row[i];
        for (int64_t i = lead; i < n; ++i)
            f[i] = static_cast<uint8_t>(row[i] - row[i - bpp]);
        break;
    case 2:
        for (int64_t i = 0; i < n; ++i)
            f[i] = static_cast<uint8_t>(row[i] - above[i]);
        break;
    case 3:
        for (int64_t i = 0; i < lead; ++i)
            f[i] = static_cast<uint8_t>(row[i] - (above[i] >> 1));
        for (int64_t i = lead; i < n; ++i)
            f[i] = static_cast<uint8_t>(row[i] - ((row[i - bpp] + above[i]) >> 1));
        break;
    default:
        for (int64_t i = 0; i < lead; ++i)
            f[i] = static_cast<uint8_t>(row[i] - above[i]);
        for (int64_t i = lead; i < n; ++i)
            f[i] = static_cast<uint8_t>(row[i] - paeth(row[i - bpp], above[i], above[i - bpp]));
        break;
    }
}

// The filters tried are none, sub, up and average. Paeth's predictor is left
// out: once the low bits carry data it seldom makes a row smaller, and rows
// filtered with it take twice as long to decode.

// One slice: rows [start - lead, start + rows) filtered, the first lead of them
// only to prime the compressor, the rest compressed.
struct slice_job {
    const uint8_t *raw;   // raw row start - lead
    const uint8_t *above; // raw row before it, or nullptr at the picture's top
    const uint8_t *zeros; // a row of zeros
    int64_t lead;
    int64_t rows;
    int64_t row_bytes;
    int32_t pixel_bytes;
    int32_t last;      // 1: the slice ends the stream
    uint8_t *filtered; // (lead + rows) lines of row_bytes + 1
    uint8_t *trial;    // two lines of scratch
    uint8_t *out;      // compressed slice
    size_t out_room;
    size_t out_len;
    uint32_t adler; // of the compressed rows' filtered bytes
    int32_t failed; // 1: the compressor ran out of memory or room
};

static void filter_slice(slice_job &j)
{
    const int64_t n = j.row_bytes;
    const int64_t line = n + 1;
    const uint8_t *above = j.above != nullptr ? j.above : j.zeros;
    for (int64_t r = 0; r < j.lead + j.rows; ++r) {
        const uint8_t *row = j.raw + r * n;
        uint8_t *best = j.filtered + r * line;
        best[0] = 0;
        std::memcpy(best + 1, row, static_cast<size_t>(n));
        uint64_t best_cost = filtered_cost(best + 1, n);
        for (int32_t t = 1; t <= 3; ++t) {
            apply_filter(t, row, above, n, j.pixel_bytes, j.trial);
            const uint64_t cost = filtered_cost(j.trial + 1, n);
            if (cost < best_cost) {
                best_cost = cost;
                std::memcpy(best, j.trial, static_cast<size_t>(line));
            }
        }
        above = row;
    }
}

static void *run_slice(void *arg)
{
    slice_job &j = *static_cast<slice_job *>(arg);
    filter_slice(j);
    const int64_t line = j.row_bytes + 1;
    const uint8_t *data = j.filtered + j.lead * line;
    const size_t len = static_cast<size_t>(j.rows * line);
    j.adler = static_cast<uint32_t>(adler32_z(adler32(0, nullptr, 0), data, len));
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (deflateInit2(&zs, deflate_level, Z_DEFLATED, -15, 9, deflate_strategy) != Z_OK) {
        j.failed = 1;
        return nullptr;
    }
    if (j.lead > 0) {
        int64_t d = j.lead * line;
        if (d > deflate_window) d = deflate_window;
        deflateSetDictionary(&zs, data - d, static_cast<uInt>(d));
    }
    zs.next_in = const_cast<Bytef *>(data);
    zs.avail_in = static_cast<uInt>(len);
    zs.next_out = j.out;
    zs.avail_out = static_cast<uInt>(j.out_room);
    const int rc = deflate(&zs, j.last ? Z_FINISH : Z_SYNC_FLUSH);
    const int done =
        j.last ? rc == Z_STREAM_END : rc == Z_OK && zs.avail_in == 0 && zs.avail_out > 0;
    j.out_len = j.out_room - zs.avail_out;
    deflateEnd(&zs);
    if (!done) j.failed = 1;
    return nullptr;
}

// Threads to compress with: the processors online, at most most_threads.
static int32_t thread_count()
{
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1) return 1;
    return n > most_threads ? most_threads : static_cast<int32_t>(n);
}

int64_t png_put_pixels(FILE *out, int64_t rows, int64_t row_bytes, int32_t pixel_bytes,
                       png_row_fn next_row)
{
    const int64_t line = row_bytes + 1;
    int64_t slice_rows = slice_target / line;
    if (slice_rows < 1) slice_rows = 1;
    int32_t threads = thread_count();
    if (rows <= slice_rows) threads = 1;
    const int64_t lead_most = (deflate_window + line - 1) / line;
    const int64_t context = lead_most + 1; // rows kept from one round for the next
    const int64_t round_rows = slice_rows * threads;

    uint8_t *raw = static_cast<uint8_t *>(
        take_memory(static_cast<size_t>((context + round_rows) * row_bytes)));
    uint8_t *zeros = static_cast<uint8_t *>(take_zeroed(static_cast<size_t>(row_bytes), 1));
    slice_job *jobs =
        static_cast<slice_job *>(take_zeroed(static_cast<size_t>(threads), sizeof *jobs));
    const size_t out_room =
        static_cast<size_t>(deflateBound(nullptr, static_cast<uLong>(slice_rows * line))) + 256;
    for (int32_t t = 0; t < threads; ++t) {
        jobs[t].filtered = static_cast<uint8_t *>(
            take_memory(static_cast<size_t>((lead_most + slice_rows) * line)));
        jobs[t].trial = static_cast<uint8_t *>(take_memory(static_cast<size_t>(line)));
        jobs[t].out = static_cast<uint8_t *>(take_memory(out_room));
        jobs[t].out_room = out_room;
    }
    idat_writer w = {out, static_cast<uint8_t *>(take_memory(idat_room)), 0, 0};
    pthread_t *tids =
        static_cast<pthread_t *>(take_zeroed(static_cast<size_t>(threads), sizeof *tids));
    int32_t *started =
        static_cast<int32_t *>(take_zeroed(static_cast<size_t>(threads), sizeof *started));

    // zlib header: deflate with a 32 KiB window, the level class in FLEVEL.
    const uint32_t flevel = deflate_level < 2    ? 0
                            : deflate_level < 6  ? 1
                            : deflate_level == 6 ? 2
                                                 : 3;
    uint32_t flg = flevel << 6;
    flg += 31 - (0x78 * 256 + flg) % 31;
    const uint8_t header[2] = {0x78, static_cast<uint8_t>(flg)};
    idat_add(w, header, 2);

    uLong adler = adler32(0, nullptr, 0);
    int64_t have = 0; // context rows at the buffer's front
    for (int64_t g = 0; g < rows;) {
        const int64_t n_round = rows - g < round_rows ? rows - g : round_rows;
        for (int64_t r = 0; r < n_round; ++r)
            next_row(raw + (have + r) * row_bytes);
        int32_t used = 0;
        for (int64_t s = 0; s < n_round; s += slice_rows, ++used) {
            slice_job &j = jobs[used];
            const int64_t gs = g + s;
            j.lead = gs < lead_most ? gs : lead_most;
            j.rows = n_round - s < slice_rows ? n_round - s : slice_rows;
            j.raw = raw + (have + s - j.lead) * row_bytes;
            j.above = gs - j.lead > 0 ? j.raw - row_bytes : nullptr;
            j.zeros = zeros;
            j.row_bytes = row_bytes;
            j.pixel_bytes = pixel_bytes;
            j.last = gs + j.rows == rows;
            j.failed = 0;
        }
        for (int32_t t = 1; t < used; ++t)
            started[t] = signals_start_thread(&tids[t], run_slice, &jobs[t]) == 0;
        for (int32_t t = 0; t < used; ++t)
            if (t == 0 || !started[t]) run_slice(&jobs[t]);
        for (int32_t t = 1; t < used; ++t)
            if (started[t]) pthread_join(tids[t], nullptr);
        for (int32_t t = 0; t < used; ++t) {
            if (jobs[t].failed) fail_memory();
            idat_add(w, jobs[t].out, jobs[t].out_len);
            adler =
                adler32_combine(adler, jobs[t].adler, static_cast<z_off_t>(jobs[t].rows * line));
        }
        // The last rows stay for the next round's first slice.
        const int64_t total = have + n_round;
        const int64_t keep = total < context ? total : context;
        std::memmove(raw, raw + (total - keep) * row_bytes, static_cast<size_t>(keep * row_bytes));
        have = keep;
        g += n_round;
    }
    uint8_t trailer[4];
    put_be32(trailer, static_cast<uint32_t>(adler));
    idat_add(w, trailer, 4);
    idat_flush(w);

    for (int32_t t = 0; t < threads; ++t) {
        give_memory(jobs[t].filtered);
        give_memory(jobs[t].trial);
        give_memory(jobs[t].out);
    }
    give_memory(jobs);
    give_memory(tids);
    give_memory(started);
    give_memory(w.buffer);
    give_memory(zeros);
    give_memory(raw);
    return w.written;
}

} // namespace nimbrook

#endif
