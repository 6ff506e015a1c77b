#pragma once
// Validating, listing and reading pipeline files. None of them writes anything.

#include "mcp/tools/outcome.h"
#include "mcp/tools/row.h"

namespace sorbel::mcp {

// Arguments: pipeline (object) or path. The checks of `sorbel-runner validate`: {"ok": true,
// "stageCount", "stages": [{"node_id", "label", "kind", "sql"}]}, or {"ok": false, "error"} for a
// pipeline that does not compile or whose properties fail the lint (a result, not an error).
ToolOutcome validate_pipeline_tool(const Json& arguments);
// Arguments: directory. The ".json" files directly in it that hold a "nodes" array, in listing
// order: {"count", "pipelines": [{"file", "name", "nodeCount", "edgeCount"}]}.
ToolOutcome list_pipelines_tool(const Json& arguments);
// Arguments: path. The file's JSON value, whatever it is.
ToolOutcome read_pipeline_tool(const Json& arguments);

// The published rows of these tools (name, handler, description, input schema).
ToolRow validate_pipeline_tool_row();
ToolRow list_pipelines_tool_row();
ToolRow read_pipeline_tool_row();

}  // namespace sorbel::mcp
