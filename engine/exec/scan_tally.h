#pragma once
// Counting a file source in the pass that already reads it. A source view over a text file
// (CSV, JSON) has no row count short of parsing the whole file, and counting it on its own
// parses the file a second time. When the source feeds a plain chain of views that ends in one
// statement reading it whole, DuckDB's profile of that statement says how many rows the file
// scan produced: the source's count, with no second parse. Where the profile cannot prove it
// (a filter pushed into the scan, a second scan, an operator that may stop early), the source
// is counted on its own after the run instead.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/plan/plan_stage.h"

namespace sorbel {

// One source counted through a later statement's profile.
struct ScanTally {
  std::size_t source = 0;  // position of the source stage
  // Position of the stage whose statement scans the source: a view of the chain, through its
  // count statement, or the sink at the end of the chain, through its write.
  std::size_t reader = 0;
  bool reader_is_count = false;  // the reader's count statement, not its own SQL
};

// The sources of a whole-run script that are counted this way, in stage order. None with
// previews or per-column counts (both need statements of their own over the source).
// `readback_inputs`: the relations counted by their sink's read-back, which get no count
// statement of their own.
std::vector<ScanTally> plan_scan_tallies(const std::vector<PlanStage>& stages,
                                         const std::vector<std::string>& readback_inputs,
                                         bool capture_previews, bool count_all_columns);

// Where the reader's profile of the source at `source` is written.
std::filesystem::path scan_profile_path(const std::filesystem::path& marker_dir, std::size_t source);

// The statements that profile what comes between them into `profile`, and end it.
std::string scan_profile_begin_sql(const std::filesystem::path& profile);
std::string scan_profile_end_sql();

// The rows the single file scan of a profiled statement produced, when the profile proves that
// they are the source's rows: exactly one scan, by a file reader, nothing pushed into it, and
// only operators above it that read their whole input. None otherwise, and for a missing,
// oversized or unreadable profile.
std::optional<std::uint64_t> scan_tally_count(const std::filesystem::path& profile);

}  // namespace sorbel
