// Generated carriers for round-trip tests and fuzz targets: valid WAV, VOC and
// BMP files of a requested layout with seeded random contents, and the sample
// count and density their carrier has, worked out from the layout alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nimbrook_test
{

using bytes = std::vector<uint8_t>;

struct media_case {
    bytes file;
    int64_t samples = 0;       // carrier samples of the whole file
    int density = 1;           // most payload bits per sample
    bool only_entry_0 = false; // colour-mapped bitmap whose pixels all show entry 0
};

// PCM WAV of 8, 12 or 16 bits with one "data" chunk per entry of chunk_bytes
// (its size in bytes, odd sizes padded). With extras, a "LIST" chunk stands
// before "fmt ", an odd "JUNK" chunk between data chunks and bytes follow the
// RIFF chunk. A chunk too small for one sample ends the walk, as in the program.
media_case make_wav(int bits, int channels, const std::vector<size_t> &chunk_bytes, uint32_t seed,
                    bool extras = true);

// VOC sound blocks, in file order.
struct voc_block {
    int type;       // 1 sound data, 2 continuation, 8 extended + the type 1 block it
                    // describes, 5 text, 9 new-format block (neither carries)
    size_t samples; // sample bytes (the text length for type 5)
};
media_case make_voc(const std::vector<voc_block> &blocks, uint32_t seed);

struct bmp_layout {
    int header = 40;         // info header size: 12, 40 or 64
    int width = 4;           // pixels
    int height = 4;          // rows; negative for a top-down bitmap
    int bits = 24;           // 24, or 8
    int colours = 0;         // at 8 bits: 0 for the grey ramp, else colours shown (1..256)
    int table_entries = 256; // at 8 bits: entries of the colour table in the file
    bool used_count = false; // 40/64-byte header: colours-used field = table_entries
};
media_case make_bmp(const bmp_layout &layout, uint32_t seed);

// Largest payload the carrier takes, or -1 when not even an empty one fits.
int64_t exact_capacity(int64_t samples, int density);

// Small deterministic generator for contents (xorshift).
uint32_t next_random(uint32_t &state);
bytes random_payload(size_t n, uint32_t seed);

} // namespace nimbrook_test
