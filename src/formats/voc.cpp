// Creative Voice Files: signature and version report, carrier set-up, and the
// walk over the sound blocks. Owns voc_block_pos (harness.h: tests read it);
// its statics voc_mode_shown and voc_hint_shown keep the lines shown once.
#include "formats/voc.h"
#include "base/console.h"
#include "base/harness.h"
#include "base/media_io.h"
#include "engine/carrier.h"

namespace nimbrook
{

int64_t voc_block_pos;
static int32_t voc_mode_shown; // 1 once the mode line is printed; voc_report_mode
static int32_t voc_hint_shown; // 1 once the hint on a type 9 block is printed; voc_next_block

void voc_reset()
{
    voc_block_pos = 0;
    voc_mode_shown = 0;
    voc_hint_shown = 0;
}

// Prints the mode line of the first block that names a rate, once per run and
// only in a verbose run.
static void voc_report_mode(int32_t stereo, int64_t rate)
{
    if (!details_shown() || voc_mode_shown) return;
    voc_mode_shown = 1;
    detail("Mode: %so, Sample frequency: %li Hz.\n", stereo ? "Stere" : "Mon",
           static_cast<long>(rate));
}

// Reads one pack byte: anything but 0 (plain 8-bit samples) ends the run.
static void voc_require_8bit()
{
    if (read_u8() != 0) fatal(exit_voc_resolution, "Error (VOC): resolution not 8 bit.\n");
}

// Block layout:
//   0  1  type; 0 is the terminator and has nothing after it
//   1  3  size of the body that follows, 24-bit
//   4  .  body
// Bodies: type 1 = TC, pack, samples; type 2 = samples; type 8 = TC16 (2),
// pack, mode (0 mono), describing the type 1 block after it. Other types carry
// nothing and are stepped over.
// Returns the samples of the next sound block with the stream at the first of
// them, and moves voc_block_pos past it; 0 ends the walk. Every step moves
// forward by at least 4 bytes, and the header of the block after a counted one
// is always read, so a walk that ends normally has every block inside the file.
int64_t voc_next_block()
{
    int32_t extended = 0; // a type 8 block governs the block after it
    for (;;) {
        if (media_seek(voc_block_pos) != 0) return 0;
        const uint32_t type = read_u8();
        if (type == 0) return 0;
        const int64_t size_low = read_u8();
        const int64_t size = size_low | int64_t{read_u16()} << 8;
        voc_block_pos += size + 4;
        if (extended && type != 1) {
            detail("VOC: Missing data block after extended block.\n");
            extended = 0;
        }
        if (type == 1) {
            // A body too short for its time constant and pack byte holds no
            // samples: the walk ends as at a block of size 2.
            if (size < 2) return 0;
            if (extended) {
                read_u16(); // the extended block's own rate and pack byte govern
                return size - 2;
            }
            const int64_t tc = read_u8();
            voc_report_mode(0, 1000000 / (256 - tc));
            voc_require_8bit();
            return size - 2;
        }
        if (type == 2) return size;
        if (type == 9 && !voc_hint_shown) {
            // Its samples (16-bit or compressed, as sox writes them) are not carried.
            voc_hint_shown = 1;
            hint("VOC sound data are in a block of type 9 (16-bit or compressed), not "
                 "8-bit blocks. Convert it: sox in.voc -b 8 out.voc\n");
        }
        if (type == 8) {
            const int64_t tc16 = read_u16();
            voc_require_8bit();
            const uint32_t mode = read_u8();
            if (mode != 0)
                voc_report_mode(1, 128000000 / (65536 - tc16));
            else
                voc_report_mode(0, 256000000 / (65536 - tc16));
            extended = 1;
        }
    }
}

// Header, from offset 0:
//   0  19  "Creative Voice File"   (the driver consumed the 'C')
//  19   1  0x1A
//  20   2  offset of the first block
//  22   2  version: minor, then major
//  24   2  check word, never read
int32_t open_voc(next_block_fn *slot)
{
    if (!match_tag("reative Voice File\x1A")) return 0; // all 19 bytes are consumed
    const int64_t first = read_u16();
    voc_block_pos = first;
    report("Creative Labs VOC file");
    if (details_shown()) {
        const uint32_t minor = read_u8();
        const uint32_t major = read_u8();
        detail(" version %i.%i", static_cast<int>(major), static_cast<int>(minor));
    }
    report(" detected.\n");

    install_plain_carrier(1, 1, little_endian);
    *slot = voc_next_block;

    // One full walk: every block check runs before a sample is touched.
    sample_count = 0;
    for (int64_t n = voc_next_block(); n != 0; n = voc_next_block())
        sample_count += n;
    voc_block_pos = first;
    return 1;
}

} // namespace nimbrook
