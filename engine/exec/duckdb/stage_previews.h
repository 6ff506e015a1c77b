#pragma once
// Previews of stage outputs: reading the files DuckDB wrote for them, and masking the values of
// columns the pipeline declares as sensitive before a preview leaves the run.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/exec/run_types.h"

namespace sorbel {

// Node id -> column name -> that column's tags. Holds only nodes with at least one tagged column.
using MaskPlan = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// The JSON values of a newline-delimited JSON file written by DuckDB, in file order (read as
// parse_duckdb_json_value reads them, so NaN and the infinities are doubles). Each line is
// trimmed; blank lines and lines that do not parse are skipped (so a half-written last line is simply left
// out). A file that cannot be read gives an empty list. Never fails.
std::vector<JsonValue> read_json_lines(const std::filesystem::path& file);

// The column_type text of every DESCRIBE row that has a column_name member, in row order;
// "VARCHAR" where column_type is missing or not a text.
std::vector<std::string> describe_rows_to_sql_types(const std::vector<JsonValue>& rows);

// Preview rows as every face shows them to a person or an agent (the run's answer, the MCP
// preview, the editor's run stream): NaN and the infinities as DuckDB's words "NaN", "Infinity"
// and "-Infinity" (null would read as a missing value); numbers a double cannot hold keep the
// digits they were read with. Every maker of a preview calls it.
void preview_rows_as_shown(std::vector<JsonValue>& rows);

// The preview of `relation` from the DESCRIBE rows in `schema_file` and the sample rows in
// `rows_file`, its numbers with every digit DuckDB wrote and NaN and the infinities as the texts
// "NaN", "Infinity" and "-Infinity". Missing files give a preview with no columns and no rows.
NodePreview build_stage_preview(std::string_view relation, const std::filesystem::path& schema_file,
                                const std::filesystem::path& rows_file);

// The mask plan of a pipeline: for each node with a declared schema, its columns whose tags are
// not empty (a repeated column name: the later column wins).
MaskPlan build_mask_plan(const std::vector<PipelineNode>& nodes);

// Masks, in place, the values of every previewed column whose tags select a mask:
//   "secret" (any case, trimmed)       -> "***"
//   first "mask:" tag: redact / null / hash / lastN; anything else after "mask:" -> "***"
//   "pii" without any "mask:" tag      -> hash
// hash is "#" and the first 10 hex digits of the SHA-256 of the value's text (the string itself,
// or the compact JSON of any other value); lastN is "***" and the last N characters. JSON null
// stays null. Object rows are masked by key, array rows by position against `columns`.
void mask_previews(std::vector<NodePreview>& previews, const MaskPlan& plan);

}  // namespace sorbel
