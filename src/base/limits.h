// Sizes and bounds every floor relies on, gathered in one place: the block
// processors' chunk and batch, the payload's read-ahead, the group kernels'
// range, the largest payload and the farthest offset a bitmap may reach.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbrook
{

// Samples are handled in chunks of this many bytes (the spinner turns and the
// embedder is called once per chunk).
constexpr int32_t chunk_bytes = 10240;

// Chunks per batch of media moved at once: 240 KiB of samples stay in the
// second-level cache while they are read, changed and written back, and a whole
// number of 4 KiB blocks lets the stream move them without copying through its
// own buffer.
constexpr int32_t batch_chunks = 24;
constexpr size_t batch_bytes = static_cast<size_t>(batch_chunks) * chunk_bytes;

// Payload bytes the hiding side may read ahead of the embedders: enough for a
// whole batch at the highest density.
constexpr int64_t payload_ahead_max = 131072;

// The group kernels keep the spreader's sums in 31 bits: at most this many
// slots, and at most group_max_bits bits per sample.
constexpr int64_t group_max_slots = int64_t{1} << 30;
constexpr int64_t group_max_bits = 4;
// Most samples one matching deposit may be given (the payload embedders' piece).
constexpr int32_t group_match_max = chunk_bytes;

// Largest payload that can be hidden: its bit count must fit a signed 32-bit
// spreader on every carrier that reads it back.
constexpr int64_t max_payload = 268435455;

// No file reaches this far; a bitmap geometry that ends beyond it cannot be
// real, and every count derived from one below it stays far from 64-bit overflow.
constexpr int64_t bmp_max_end = int64_t{1} << 60;

// A PNG picture is carried only when its pixel data stay within these: one
// row is decoded and filtered at a time, and the whole stays far from any
// overflow of the sample counts.
constexpr int64_t png_max_row_bytes = int64_t{1} << 26;
constexpr int64_t png_max_pixel_bytes = int64_t{1} << 34;
// Deflate expands data at most about 1032 times: pixel data needing more than
// this many times the compressed bytes cannot be in the file.
constexpr int64_t png_max_expansion = 1100;

} // namespace nimbrook
