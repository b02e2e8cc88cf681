// An uncompressed 8-bit or 24-bit bitmap read whole, for the coder's benchmark
// tools that take their costs from a photograph: the file's bytes, the
// picture's shape and where its rows lie (in file order; the costs do not mind
// which way up).
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace nimbrook
{

struct bench_bitmap {
    std::vector<uint8_t> file;
    int64_t offset = 0; // of the first row in file
    int64_t stride = 0; // bytes from one row to the next
    int32_t width = 0, height = 0, channels = 0;
};

// Reads the bitmap `name` into b; returns nullptr, or why it cannot serve.
inline const char *read_bench_bitmap(const char *name, bench_bitmap &b)
{
    FILE *in = std::fopen(name, "rb");
    if (!in) return "cannot open the picture";
    b.file.clear();
    for (int c; (c = std::fgetc(in)) != EOF;)
        b.file.push_back(uint8_t(c));
    std::fclose(in);
    const std::vector<uint8_t> &f = b.file;
    if (f.size() < 54 || f[0] != 'B' || f[1] != 'M') return "not a bitmap";
    auto u32 = [&](size_t at) {
        return uint32_t(f[at]) | uint32_t(f[at + 1]) << 8 | uint32_t(f[at + 2]) << 16 |
               uint32_t(f[at + 3]) << 24;
    };
    b.offset = u32(10);
    b.width = int32_t(u32(18));
    const int32_t raw_height = int32_t(u32(22));
    const int32_t bits = f[28] | f[29] << 8;
    b.height = raw_height < 0 ? -raw_height : raw_height;
    if (u32(30) != 0 || (bits != 8 && bits != 24) || b.width <= 0 || b.height <= 0)
        return "only uncompressed 8-bit and 24-bit bitmaps";
    b.channels = bits / 8;
    b.stride = (int64_t(b.width) * b.channels + 3) / 4 * 4;
    if (b.offset + b.stride * b.height > int64_t(f.size())) return "the pixel array is cut short";
    return nullptr;
}

} // namespace nimbrook
