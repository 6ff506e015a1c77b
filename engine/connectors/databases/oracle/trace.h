#pragma once
// The trace of an Oracle source stage: timestamped lines on standard error and in the file
// "sorbel-oracle-trace.log" of the temporary folder, which holds the trace of the latest stage.
//
// The file sits in a folder every user can write to, so it is made with care: the old file is
// removed, the new one created exclusively (0600) and never through a link, and a line is only
// appended to a regular file of ours. When that cannot be had the lines go to standard error
// alone; tracing never fails a stage.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace sorbel {

struct OracleTrace {
  std::chrono::steady_clock::time_point start;
  std::string label;  // the stage's relation
  std::filesystem::path file;
};

// The trace of a stage starting now: `folder`/sorbel-oracle-trace.log, removed and created anew.
OracleTrace oracle_trace_start(std::string label, const std::filesystem::path& folder);

// "[+{ms}ms] [{label}] {message}" with the milliseconds right-aligned in 7 characters.
std::string oracle_trace_text(std::chrono::milliseconds elapsed, std::string_view label, std::string_view message);

// Appends the line (and a line feed) to the trace file, and prints "[sorbel:oracle] {line}" on
// standard error. Never fails.
void oracle_trace_line(const OracleTrace& trace, std::string_view message);

}  // namespace sorbel
