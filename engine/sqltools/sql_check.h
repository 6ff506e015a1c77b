#pragma once
// Checking one node's SQL against DuckDB without running the pipeline: the node's stage is
// bound in an empty in-memory database whose upstream relations are empty views of their
// declared columns, and DuckDB describes the result or explains why it cannot.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/exec/duckdb/describe_rows.h"  // describe_rows_to_columns
#include "engine/sqltools/sql_export.h"  // StageSql, export_pipeline_sql
#include "engine/error.h"
#include "engine/sqltools/sql_records.h"

namespace sorbel {

struct EngineContext;

// Checks node `node_id` of `doc` (placeholders and connection references already applied).
// Starts at most one DuckDB process, on an in-memory database, and reads no data. DuckDB's own
// errors are diagnostics, not failures. Fails with the compile error of the pipeline, Config
// "no stage for node {}", Query "no schema came back", or run_duckdb_cli's errors other than
// Query (missing program, cancellation, ...). Blocks the calling thread; thread-safe.
// With `real_upstream_sql` (the stages that make the node's inputs, sources included, as a run
// runs them), the node is bound against those relations themselves, with the types the run's
// readers give them, in place of empty views of `upstream`; DuckDB then reads the sources'
// heads to type them, as a run does.
Result<NodeAnalysis> analyze_node_sql(const EngineContext& ctx, const PipelineDoc& doc,
                                      std::string_view node_id, const UpstreamSchemas& upstream,
                                      std::string_view real_upstream_sql = {});

// The node's SQL: "sql", else "query", the first that is a JSON string with a non-blank
// character, as stored. None for a node without such a property.
std::optional<std::string> node_sql_text(const PipelineNode& node);

// Static findings about SQL sent to a remote system (quotes, parentheses, several statements,
// a writing first word, an unreplaced ${...}); every item has kind "hint" and no position.
std::vector<Diagnostic> remote_sql_hints(std::string_view sql);

// DuckDB's error text as diagnostics: one per "<Kind> Error: " header with the candidates and
// the script position DuckDB printed after it; the whole text as one diagnostic when it has no
// header. Positions are still those of the script.
std::vector<Diagnostic> duckdb_error_diagnostics(std::string_view error_text);

// Re-expresses script positions inside `node_sql` (the node's SQL as stored): by the position
// when it falls inside the node's SQL within `script`, else by the first quoted name of the
// message when it occurs exactly once in the node's SQL; otherwise the position is dropped.
void place_diagnostics(std::vector<Diagnostic>& diagnostics, std::string_view script,
                       const std::optional<std::string>& node_sql);

}  // namespace sorbel
