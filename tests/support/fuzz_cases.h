// One fuzz input: decoded into media file, payload and switches, run through the
// driver in this process with anonymous in-memory files, and checked. Shared by
// the fuzz targets and by the test that replays the files of tests/crashers/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nimbrook_test
{

enum class fuzz_target {
    wav,       // the input is a WAV file (first byte forced to 'R')
    voc,       // a VOC file ('C')
    bmp,       // a bitmap ('B')
    palette,   // a colour-mapped bitmap built from the bytes, hidden in
    roundtrip, // a valid carrier and payload built from the bytes: hide, extract, compare
    png,       // a PNG picture after its signature (layout in fuzz_cases.cpp)
};

// Target named "wav", "voc", "bmp", "palette", "roundtrip" or "png"; false if none.
bool fuzz_target_named(const std::string &name, fuzz_target *target);

struct fuzz_outcome {
    int status = -1;    // exit status of the first run (the hide, extract or info run)
    std::string broken; // empty when every check held, else what did not
    std::string err;    // standard error of an info or hiding run
};

// Input layout of the format targets:
//   0   switches: bits 0-1 mode (0 info, 1 extract, 2 and 3 hide); bits 2-3
//       0 normal, 1 -q, 2 and 3 -v; bit 4 -nf; bit 5 -nc; bits 6-7 1 -u, 2 -nu
//   1   payload length L
//   2.. the media file, of which the last L bytes (as many as there are) are
//       taken off as the payload
// Checks: the status is one of the table; the size never changes; info and
// extraction leave the media as it was, and so does a hide that failed for
// anything but memory (10), the payload (12) or a write (13); no hide changes a
// byte outside the carrier structures; a hide that succeeded gives the payload
// back when extracted, and that extraction leaves the media as it was; the
// capacity an info run reports can be hidden.
fuzz_outcome run_fuzz_input(fuzz_target target, const uint8_t *data, size_t size);

} // namespace nimbrook_test
