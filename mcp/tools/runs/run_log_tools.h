#pragma once
// Reading the tail of a pipeline's run log: <log root>/<folder of the pipeline's name>/runtime.log,
// the folder derived by the same rule the run-log writer uses.

#include <cstddef>

#include "mcp/tools/outcome.h"
#include "mcp/tools/row.h"

namespace sorbel::mcp {

// How much of the end of a run log is read. A log grows with every run and is never rotated
// by the engine; the lines before this window are not seen (the first, partial line of the
// window is dropped), so a call costs the same however long the log has grown.
inline constexpr std::size_t kRunLogTailWindowBytes = std::size_t{64} << 20;

// Arguments: `pipelineName` (required), `logDir` or else `workspace` (its "logs" folder), `tail`
// (a non-negative integer, default 100). Result: {"file", "lineCount", "entries"}, the last
// `tail` non-blank lines oldest first, each the JSON value it holds or {"raw": line}.
// Errors: "missing 'pipelineName'", "provide 'logDir' or 'workspace'", "read {file}: {reason}".
ToolOutcome read_run_logs_tool(const Json& arguments);

// The published rows of these tools (name, handler, description, input schema).
ToolRow read_run_logs_tool_row();

}  // namespace sorbel::mcp
