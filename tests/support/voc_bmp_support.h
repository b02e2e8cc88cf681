// Helpers of the VOC and BMP command-line tests: the capacity rule worked out
// on its own, runs on a file written for the case, and a checked round trip
// (hide, compare every byte outside the carrier, extract, compare the payload).
#pragma once

#include "support/bytes.h"
#include "support/cli.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nimbrook_test
{

inline const std::string vb_banner = "Nimbrook v2.0 - hides secret files in BMP/WAV/VOC\n\n";
inline const std::string vb_eof = "Error: Unexpected end of file encountered - aborting.\n";
inline const std::string vb_unknown = "Error: File format not recognized.\n";
inline const std::string vb_capacity_message = "Error: Capacity of media file exhausted.\n";

// Prefix samples of a payload of length bytes: 8, 16, 24 or 32.
int64_t vb_prefix_bits(int64_t length);
// ((samples - reserved) * density) / 8, truncated toward zero, at most 268435455.
int64_t vb_capacity(int64_t samples, int32_t density, int64_t reserved);
// The number the info report prints (never below 0).
int64_t vb_info_capacity(int64_t samples, int32_t density);
// The largest payload that a hide accepts.
int64_t vb_largest_payload(int64_t samples, int32_t density);
// "You may hide up to N bytes in <path>.\n"
std::string vb_capacity_line(int64_t count, const std::string &path);

// Writes data to a fresh directory under the name and returns the path.
std::string vb_put(const std::string &name, const bytes &data);

// Runs the program with args in which "@" stands for the path of the media file.
run_result vb_run(const std::string &media_path, const std::vector<std::string> &args,
                  const run_options &options = {});

// Runs a command line with bash; returns its exit status.
int vb_shell(const std::string &command);
std::string vb_quote(const std::string &s);

// Lists the offsets where before and after differ in bits outside mask
// (or in size: then one entry, SIZE_MAX). Empty when only carrier bits changed.
std::vector<size_t> vb_changes_outside(const bytes &before, const bytes &after, const bytes &mask);

// Hides payload in a copy of media (named name), checks status 0, silence,
// same size and no change outside mask; extracts it and checks it is the
// payload. With pipes the payload goes in through standard input from a pipe
// and comes out through standard output into a pipe.
void vb_round_trip(const std::string &name, const bytes &media, const bytes &mask,
                   const bytes &payload, bool pipes);

// Hides one byte more than fits: status 8, the capacity message, file unchanged.
void vb_over_capacity(const std::string &name, const bytes &media, int64_t largest);

} // namespace nimbrook_test
