// Shared pieces of the command-line tests: the program's fixed texts, file and
// shell helpers, and the capacity rule worked out independently of the program.
#pragma once

#include "support/bytes.h"
#include "support/cli.h"

#include <cstdint>
#include <string>
#include <vector>

namespace nimbrook_test
{

extern const std::string banner;     // banner line and the empty line after it
extern const std::string usage_text; // after the banner, status 1
extern const std::string help_text;  // after the banner, status 0

inline const std::string eof_message = "Error: Unexpected end of file encountered - aborting.\n";
inline const std::string write_message = "Error: Write failed - aborting.\n";
inline const std::string capacity_message = "Error: Capacity of media file exhausted.\n";
inline const std::string no_data_message = "Error: File seems not to contain hidden data.\n";
inline const std::string unknown_message = "Error: File format not recognized.\n";

// Writes data to dir/name and returns the path.
std::string put_file(const std::string &dir, const std::string &name, const bytes &data);

// Runs command with bash -c; returns its exit status (128 + signal when killed).
int run_shell(const std::string &command);
std::string shell_quote(const std::string &s);
std::string binary(); // the program under test

// Payload bytes that fit when reserved samples are set aside, as in the
// program's capacity rule (signed division truncating toward zero).
int64_t capacity_for_test(int64_t samples, int32_t density, int64_t reserved);
int32_t prefix_bits_for_test(int64_t length);
// The largest payload a carrier of samples at density accepts.
int64_t largest_payload(int64_t samples, int32_t density);

// True when a sanitizer or a crash left its report in err.
bool has_sanitizer_report(const std::string &err);

// File size, or -1.
int64_t file_size(const std::string &path);

} // namespace nimbrook_test
