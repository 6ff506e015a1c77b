#pragma once
// Which assets of a workspace are stale by the limits of its owners.json, and when each was
// last written (engine/orchestration/freshness/freshness_command.h). Reads only.

#include "mcp/tools/outcome.h"
#include "mcp/tools/row.h"

namespace sorbel::mcp {

// With `asset`: that asset's record alone, or "no asset \"{name}\" in this workspace". Without
// it: {"count", "stale", "assets"}, only the stale records when `staleOnly` is true. Error:
// "missing 'workspace'".
ToolOutcome asset_freshness_tool(const Json& arguments);

// The published rows of these tools (name, handler, description, input schema).
ToolRow asset_freshness_tool_row();

}  // namespace sorbel::mcp
