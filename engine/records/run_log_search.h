#pragma once
// `runs logs`: the run-log lines of one run, found through its receipt or, without one, in the
// run log of every pipeline.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

// A run-log line longer than this is skipped; a run log is read no further than the file cap.
// Lines are read one at a time, so memory stays bounded by the line cap however long a
// pipeline's log has grown.
inline constexpr std::size_t kMaxRunLogLineBytes = 4u << 20;
inline constexpr std::uint64_t kMaxRunLogFileBytes = std::uint64_t{4} << 30;

// The existing `runtime.log` paths of the entries of an open listing of the log folder, one per
// call to `next`, in listing order. Entries that cannot be read are skipped, and an entry without
// a `runtime.log` is no candidate. Nothing is reported; once the listing is exhausted `next`
// gives nothing ever after.
class RuntimeLogPaths {
 public:
  explicit RuntimeLogPaths(std::filesystem::directory_iterator listing);
  std::optional<std::filesystem::path> next();

 private:
  std::filesystem::directory_iterator it_;
  bool started_ = false;
  bool done_ = false;
};

RuntimeLogPaths runtime_log_paths(std::filesystem::directory_iterator listing);

// The log folder the run log is written under: SORBEL_LOG_DIR as it is when set (also when
// empty), else <workspace>/logs.
std::filesystem::path run_log_folder(const std::filesystem::path& workspace);

struct RunLogSearch {
  bool had_receipt = false;  // false: every pipeline's log was searched
  std::uint64_t lines = 0;   // lines handed to the caller
  // Run logs that were read only up to the file cap, so later lines of the run may be missing.
  std::vector<std::filesystem::path> cut_short;
};

// Hands every line of `run_id`'s run-log events to `on_line`, as read (a "\r" before the line
// break dropped), in file order. With a readable receipt only the log of its pipeline is read,
// in the folder the run-log writer uses for that name (never the raw name); without one, the
// log of every entry of the log folder. A line belongs to the run when it parses as a JSON
// object whose `run_id` is a text equal to `run_id`. Unreadable, missing or non-regular files,
// lines that are not UTF-8 or JSON, and over-long lines are skipped without a message.
RunLogSearch search_run_log(const std::filesystem::path& workspace,
                            const std::filesystem::path& log_folder, const std::string& run_id,
                            const std::function<void(std::string_view)>& on_line);

// "{file} was read only up to its first {cap}; later lines of the run may be missing", one line
// (with its line break) per file the search cut short, for the caller to prefix with its name.
std::vector<std::string> run_log_cut_short_notes(const RunLogSearch& search);
// "no log lines for {run} in {log folder}", with " (and no receipt for it, so every pipeline's
// log was searched)" when the search had no receipt, and a line break.
std::string run_log_missing_text(const RunLogSearch& search, const std::string& run_id,
                                 const std::filesystem::path& log_folder);

}  // namespace sorbel
