// An independent model of where the carrier structures of a media file lie:
// the bytes a hiding run may change. Everything else must stay as it was.
#pragma once

#include <cstdint>
#include <vector>

namespace nimbrook_test
{

// One flag per byte of file: 1 where a hiding run may write. Generous where
// the structures are ambiguous (every "data" chunk after the format chunk,
// every sound block of the chain, every row of the pixel area), never where
// they are not: headers, chunk and block headers, row padding, other chunks.
// A file of no known kind gets no such byte.
//   WAV: the samples of "data" chunks after the first "fmt " chunk, and that
//        chunk's bits field (a 12-bit file is rewritten as 16-bit)
//   VOC: the samples of type 1 blocks (after TC and pack) and type 2 blocks
//   BMP: the data bytes of each pixel row; at 8 bits also the colour table and
//        the colour counts at offsets 46 to 53
std::vector<uint8_t> carrier_mask(const std::vector<uint8_t> &file);

// Index of the first byte outside the carrier that differs, or -1.
long first_change_outside(const std::vector<uint8_t> &before, const std::vector<uint8_t> &after);

} // namespace nimbrook_test
