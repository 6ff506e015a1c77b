/*
 * Answers workspace_impact with a fixed refusal; the arguments are ignored.
 */
#include "mcp/workspace_impact_tools.h"

namespace sorbel::mcp {

ToolOutcome workspace_impact_tool(const Json& /*arguments*/) { return tool_not_available("workspace_impact"); }

}  // namespace sorbel::mcp
