#pragma once
// `sql check`: a pipeline file's SQL checked against DuckDB without running it, node by node,
// with the DuckDB program the command line names or the one it finds.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/sqltools/sql_records.h"

namespace sorbel {

struct SqlCheckRequest {
  std::string pipeline;               // the file as the user gave it
  std::optional<std::string> node;    // only this node's analysis
  std::optional<std::string> duckdb;  // the DuckDB program; absent: default_sql_check_duckdb
  // The workspace whose context variables (${workspace} among them) fill the pipeline's
  // placeholders, as in a run; absent: the run's, the pipeline file's folder.
  std::optional<std::string> workspace;
};

// The DuckDB program when the command line names none: SORBEL_DUCKDB_BIN exactly as set; else
// the runner's own `duckdb` beside the running program, as a run uses, when it is executable;
// else the first executable regular file "duckdb" in a folder of PATH (empty entries skipped);
// else the bare name. The engine starts only a program path that exists, so the bare name is
// looked up here rather than left to exec.
std::string default_sql_check_duckdb();

// The analyses of the pipeline's stages in plan order (check_pipeline_sql), narrowed to the
// requested node, after its parameters (their defaults), context variables and date tokens are
// filled as a run fills them. Errors (texts for "sorbel-runner sql check: {}"): "{pipeline}: read: ..." or
// "{pipeline}: parse: ..." (read_checked_pipeline_file); the check's own error; "no such node"
// when nothing is left to report.
std::expected<std::vector<NodeAnalysis>, std::string> check_pipeline_file_sql(
    const SqlCheckRequest& request);

}  // namespace sorbel
