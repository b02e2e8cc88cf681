// Carrier masks of WAV, VOC and BMP files, from the file bytes alone.
#include "support/carrier_map.h"

#include "support/bytes.h"

#include <cstring>

namespace nimbrook_test
{

namespace
{

uint64_t get(const bytes &f, uint64_t at, int n)
{
    uint64_t v = 0;
    // Little-endian; bytes past the end of the file count as zero, so a cut-off header needs no
    // check by the caller.
    for (int i = 0; i < n; ++i)
        if (at + static_cast<uint64_t>(i) < f.size())
            v |= uint64_t{f[at + static_cast<uint64_t>(i)]} << (8 * i);
    return v;
}

bool has_text(const bytes &f, uint64_t at, const char *text)
{
    const size_t n = std::strlen(text);
    return at + n <= f.size() && std::memcmp(f.data() + at, text, n) == 0;
}

void mark(bytes &m, uint64_t from, uint64_t n)
{
    // A size field that claims more than the file holds is cut at the end of the mask.
    for (uint64_t i = from; i < from + n && i < m.size(); ++i)
        m[i] = 1;
}

void map_wav(const bytes &f, bytes &m)
{
    if (!has_text(f, 0, "RIFF") || !has_text(f, 8, "WAVE")) return;
    const uint64_t riff_end = get(f, 4, 4) + 8;
    bool have_fmt = false;
    for (uint64_t pos = 12; pos < riff_end && pos + 8 <= f.size();) {
        const uint64_t size = get(f, pos + 4, 4);
        if (!have_fmt && has_text(f, pos, "fmt ")) {
            have_fmt = true;
            // The two bytes at offset 14 of the format chunk hold the bits per sample, which
            // change when a hide turns 12-bit sound into 16-bit.
            mark(m, pos + 8 + 14, 2);
        } else if (have_fmt && has_text(f, pos, "data")) {
            mark(m, pos + 8, size);
        }
        // Header and body, rounded up to an even length: a 33-byte chunk advances by 42, which is
        // 8 + 33 and one pad byte.
        pos += (size + 9) & ~uint64_t{1};
    }
}

void map_voc(const bytes &f, bytes &m)
{
    if (!has_text(f, 0, "Creative Voice File\x1A")) return;
    for (uint64_t pos = get(f, 20, 2); pos + 4 <= f.size();) {
        const uint64_t type = f[pos];
        if (type == 0) break;
        const uint64_t size = get(f, pos + 1, 3);
        // The body of a type 1 block opens with two bytes of rate and coding, which stay unmarked;
        // a type 2 block is samples throughout.
        if (type == 1 && size > 2) mark(m, pos + 6, size - 2);
        if (type == 2) mark(m, pos + 4, size);
        pos += 4 + size;
    }
}

// All 256 entries of the colour table hold grey i at index i.
bool grey_ramp(const bytes &f, uint64_t header)
{
    const uint64_t entry = header == 12 ? 3 : 4;
    if (get(f, 10, 4) < 14 + header + 256 * entry) return false; // a shorter table
    // Only the three colour bytes are compared; the fourth byte of a long entry is ignored.
    for (uint64_t i = 0; i < 256; ++i) {
        const uint64_t at = 14 + header + i * entry;
        if (at + 3 > f.size() || f[at] != i || f[at + 1] != i || f[at + 2] != i) return false;
    }
    return true;
}

void map_bmp(const bytes &f, bytes &m)
{
    if (!has_text(f, 0, "BM")) return;
    const uint64_t offset = get(f, 10, 4);
    const uint64_t header = get(f, 14, 4);
    int64_t width, height, bits;
    if (header == 12) {
        width = static_cast<int64_t>(get(f, 18, 2));
        height = static_cast<int64_t>(get(f, 20, 2));
        bits = static_cast<int64_t>(get(f, 24, 2));
    } else if (header == 40 || header == 64) {
        // The cast to a signed type keeps a negative height, which marks a top-down picture; the
        // 16-bit fields of header 12 have no sign.
        width = static_cast<int32_t>(get(f, 18, 4));
        height = static_cast<int32_t>(get(f, 22, 4));
        bits = static_cast<int64_t>(get(f, 28, 2));
    } else {
        return;
    }
    if (bits != 8 && bits != 24) return;
    if (width <= 0 || height == 0 || offset < 14 + header) return;
    if (height < 0) height = -height;
    const uint64_t row = static_cast<uint64_t>(width) * static_cast<uint64_t>(bits / 8);
    // Rows are padded to four bytes: 7 pixels of 24 bits take 21 bytes and a stride of 24. The
    // three padding bytes stay unmarked, so a change there is reported.
    const uint64_t stride = (row + 3) & ~uint64_t{3};
    for (int64_t r = 0; r < height; ++r) {
        const uint64_t at = offset + static_cast<uint64_t>(r) * stride;
        if (at >= f.size()) break;
        mark(m, at, row);
    }
    // In a colour-mapped picture a hide may also alter the palette, so the table counts as
    // carrier; a grey ramp must stay as it is.
    if (bits == 8 && !grey_ramp(f, header)) {
        const uint64_t table = 14 + header;
        const uint64_t end = table + 256 * (header == 12 ? 3 : 4);
        // A short table ends where the pixels begin. The difference cannot wrap, since offsets
        // below 14 + header were turned away above.
        mark(m, table, (offset < end ? offset : end) - table);
        // These eight bytes are the counts of used and important colours, which header 12 lacks.
        if (header != 12) mark(m, 46, 8);
    }
}

} // namespace

std::vector<uint8_t> carrier_mask(const std::vector<uint8_t> &file)
{
    // One byte per file byte, 1 where a hide may write. A file of another format keeps an all-zero
    // mask, so any change in it counts as outside.
    bytes m(file.size(), 0);
    if (file.empty()) return m;
    if (file[0] == 'R') map_wav(file, m);
    if (file[0] == 'C') map_voc(file, m);
    if (file[0] == 'B') map_bmp(file, m);
    return m;
}

long first_change_outside(const std::vector<uint8_t> &before, const std::vector<uint8_t> &after)
{
    // The mask comes from the file before the hide, so altered headers cannot widen what is
    // allowed.
    const bytes m = carrier_mask(before);
    for (size_t i = 0; i < before.size() && i < after.size(); ++i)
        if (m[i] == 0 && before[i] != after[i]) return static_cast<long>(i);
    return -1;
}

} // namespace nimbrook_test
