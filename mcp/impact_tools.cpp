#include "mcp/impact_tools.h"

namespace sorbel::mcp {

ToolOutcome pipeline_impact_tool(const Json& /*arguments*/) { return tool_not_available("pipeline_impact"); }

}  // namespace sorbel::mcp
