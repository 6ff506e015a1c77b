#pragma once
// Reading counts from DuckDB's profiles of statements that read the rows anyway, and the view
// shapes the counting plan looks for. A source view over a text file (CSV, JSON) has no row
// count short of parsing the whole file; when the statement that first reads it reads it whole,
// the profile says how many rows the file scan produced, with no second parse. A sink's write
// statement's profile says how many rows it wrote. Where a profile cannot prove a count (a
// filter pushed into the scan, scans of the file that disagree, an operator that may stop
// early), the relation is counted on its own after the run instead.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/plan/plan_stage.h"

namespace sorbel {

// The body after "CREATE OR REPLACE VIEW <relation> AS " when the stage's SQL is that one
// statement and nothing else; none otherwise.
std::optional<std::string_view> plain_view_body(const PlanStage& stage);

// Whether `body` is "SELECT * FROM <text-file reader>(...)" and nothing more.
bool is_text_file_scan(std::string_view body);

// Whether `body` is "SELECT <* or quoted column names> FROM read_parquet(...)" and nothing
// more: a count of it reads the files' footers only, never a column.
bool is_metadata_counted_scan(std::string_view body);

// The file a text-file source body reads, as written in it: "data.csv" for
// "SELECT * FROM read_csv_auto('data.csv', header=true)". None for any other body.
std::optional<std::string> text_scan_file(std::string_view body);

// Each stage's SQL (string literals and comments blanked out) and a native stage's settings,
// in lower case, to look for readers in.
std::vector<std::string> lowered_stage_texts(const std::vector<PlanStage>& stages);

// The one stage after `after` that mentions `relation`; none when none or several do. A
// mention is over-eager on purpose (a name in a native stage's settings counts too): a reader
// missed would make a wrong count, a reader too many only costs a copy of the relation.
std::optional<std::size_t> only_reader(const std::vector<PlanStage>& stages,
                                       const std::vector<std::string>& lowered_texts,
                                       std::size_t after, const std::string& relation);

// Whether `stage` (with its text from lowered_stage_texts) mentions `relation`, as only_reader
// looks for readers.
bool stage_reads(const PlanStage& stage, std::string_view lowered_text, const std::string& relation);

// Whether any stage after `after` mentions `relation` (as only_reader looks for it).
bool read_later(const std::vector<PlanStage>& stages, const std::vector<std::string>& lowered_texts,
                std::size_t after, const std::string& relation);

// Components whose stages the script neither counts nor previews.
bool unprobed(const PlanStage& stage);

// Where the profile of a statement of the stage at `position` is written.
std::filesystem::path stage_profile_path(const std::filesystem::path& marker_dir, std::size_t position);

// The statements that profile what comes between them into `profile`, and end it.
std::string scan_profile_begin_sql(const std::filesystem::path& profile);
std::string scan_profile_end_sql();

// The rows the file scan of `source_sql` (a text-file source view's body) produced in a
// profiled statement, when the profile proves that they are the source's rows: the scans of
// that file by that reader all report the same rows, nothing was pushed into them, and every
// operator above them read its whole input (a hash join counts as one when its build side had
// rows: only an empty build side lets it skip the other). None otherwise, and for a missing,
// oversized or unreadable profile.
std::optional<std::uint64_t> scan_tally_count(const std::filesystem::path& profile,
                                              std::string_view source_sql);

// The rows the write statement of a profiled sink handed to its writer: the input rows of the
// statement's top copy or insert operator (below a materialized CTE, the rows of the query the
// CTE serves). None for any other statement and for a missing, oversized or unreadable profile.
std::optional<std::uint64_t> profiled_write_rows(const std::filesystem::path& profile);

}  // namespace sorbel
