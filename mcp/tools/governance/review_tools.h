#pragma once
// Change review: what a change does to a pipeline's graph (`diff_pipelines`), how far a pipeline
// can be trusted (`trust_report`) and whether its sources still match their declared schemas
// (`schema_drift`). The reports are the change-governance engine's, returned as it makes them.

#include <expected>
#include <string>
#include <string_view>

#include "mcp/tools/outcome.h"
#include "mcp/tools/row.h"

namespace sorbel::mcp {

// One version of a pipeline for a diff: the object under `object_key` as it is, else the file
// named by `path_key` (bounded, UTF-8, a byte-order mark dropped, parsed as any JSON value) with
// its nodes' connection references merged from the file's folder (a reference that cannot be
// merged stops the merging and is no error). Errors: "read {path}: {reason}", "parse {path}:
// {reader's message}", "provide '{object_key}' (object) or '{path_key}' (string)".
std::expected<JsonValue, std::string> load_diff_side(const Json& arguments, std::string_view object_key,
                                                     std::string_view path_key);

// review_pipeline_change of `before`/`beforePath` against `after`/`afterPath`, with "ok": true
// added last. Runs nothing and needs no DuckDB program.
ToolOutcome diff_pipelines_tool(const Json& arguments);

// The trust report of the pipeline. Without `checkDrift` true it is static: nothing is started
// and `workspace` and `duckdb` are not read. With it the pipeline is resolved as for a run (for
// `workspace` when given) and its sources are probed on the DuckDB program. Errors:
// load_pipeline_arg's, "not a valid pipeline: {}", and the resolving step's.
ToolOutcome trust_report_tool(const Json& arguments);

// The schema drift report of the pipeline's sources, always a live check on the DuckDB program
// after the pipeline is resolved as for a run (for `workspace` when given). Errors:
// load_pipeline_arg's, "not a valid pipeline: {}", and the resolving step's.
ToolOutcome schema_drift_tool(const Json& arguments);

// The published rows of these tools (name, handler, description, input schema).
ToolRow diff_pipelines_tool_row();
ToolRow trust_report_tool_row();
ToolRow schema_drift_tool_row();

}  // namespace sorbel::mcp
