#pragma once
// Binding a pipeline's SQL against its upstream columns without running it.

#include "mcp/tools/outcome.h"
#include "mcp/tools/row.h"

namespace sorbel::mcp {

// {"checked": true, "ok", "problems", "nodes": [node analyses in stage order]}, narrowed to
// the `node` argument when given; `ok` is true exactly when no reported node has a
// diagnostic. Errors: the pipeline argument's texts, the display text of the check's error,
// "no node \"{id}\" in this pipeline". Starts DuckDB; writes nothing.
ToolOutcome check_node_sql_tool(const Json& arguments);

// The published rows of these tools (name, handler, description, input schema).
ToolRow check_node_sql_tool_row();

}  // namespace sorbel::mcp
