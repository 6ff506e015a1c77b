#pragma once
// Partitioned backfills: create (and run), status, retry and cancel, over the workspace's stored
// backfill records. create and retry run their slices in this process and return when every
// slice has finished.

#include "mcp/tools/outcome.h"
#include "mcp/tools/row.h"

namespace sorbel::mcp {

// `action` is one of "create", "status", "retry", "cancel" (exactly); `workspace` is required.
// Errors: "missing 'workspace'", "missing 'action'", "unknown action {action} - expected
// create, status, retry or cancel", "missing 'path'" (create), "missing 'id'" (retry, cancel),
// or the engine's text unchanged.
ToolOutcome backfill_tool(const Json& arguments);

// The published rows of these tools (name, handler, description, input schema).
ToolRow backfill_tool_row();

}  // namespace sorbel::mcp
