#pragma once
// Running a pipeline headlessly in the server process, through the engine's own run entry.

#include <cstddef>

#include "engine/base/json/value.h"
#include "mcp/tools/outcome.h"
#include "mcp/tools/row.h"

namespace sorbel {
struct RunResult;
}

namespace sorbel::mcp {

// The most result rows of one node a run's answer carries.
inline constexpr std::size_t kRunPreviewRows = 20;

// Arguments: `pipeline` (object) or `path`, `duckdb`, `workspace`, `target`. Without
// `workspace` the document runs alone (SORBEL_WORKSPACE and SORBEL_LOG_DIR are removed from
// the process environment); with it, the run takes the pipeline's run lock, merges the
// workspace's connection files and writes its receipt (trigger "mcp") and history, as a
// headless run of the runner does. A call that asked for progress gets notifications/progress
// as the run goes (stages done of stages). Errors: a run that did not succeed (run_pipeline_outcome),
// the loading texts of load_pipeline_arg and pipeline_doc_from_arg, "target {node}: {file} has no node
// with that id (its nodes: ...)", a connection or parameter error's message, a refused
// run name, and "{name} is already running in this workspace, ...".
ToolOutcome run_pipeline_tool(const Json& arguments);

// The tool's answer for a finished run: the result value when the run's status is "ok"; else an
// error whose first line is "run failed: {the run's error}" (or "run cancelled[: {why}]"), line
// breaks in it made spaces, followed by the result value as pretty JSON.
ToolOutcome run_pipeline_outcome(const RunResult& result);

// The run's result as the tool answers it: the run-result form with each preview's columns as
// plain names and its rows cut to kRunPreviewRows.
Json run_pipeline_result_value(const RunResult& result);

// The published rows of these tools (name, handler, description, input schema).
ToolRow run_pipeline_tool_row();

}  // namespace sorbel::mcp
