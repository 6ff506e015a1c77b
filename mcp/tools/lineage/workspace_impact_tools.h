#pragma once
// Cross-pipeline impact: the workspace's pipelines joined through the assets their source and
// sink nodes name. The asset catalog is rebuilt in memory from the pipeline files on every call;
// no catalog file is read or written, and no DuckDB program is needed.

#include "mcp/tools/outcome.h"
#include "mcp/tools/row.h"

namespace sorbel::mcp {

// `workspace` (else SORBEL_WORKSPACE). Without `asset`: the catalog view {"assets",
// "pipelines", "orphans", "externals", "unresolved", "terms", "stale", "hasOwners"}. With it:
// {"asset", "pipelines", "assets" (reached, with depth and owner), "producers", "consumers",
// "unresolved": [{"pipeline", "node", "component"}]}. Errors: "missing 'workspace' (or set
// SORBEL_WORKSPACE)", owners.json's (load_owners) in both modes, and "no pipeline names '{}';
// call this tool without 'asset' to list the names in use".
ToolOutcome workspace_impact_tool(const Json& arguments);

// The published rows of these tools (name, handler, description, input schema).
ToolRow workspace_impact_tool_row();

}  // namespace sorbel::mcp
