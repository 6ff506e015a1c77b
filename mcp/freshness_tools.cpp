#include "mcp/freshness_tools.h"

namespace sorbel::mcp {

ToolOutcome asset_freshness_tool(const Json& /*arguments*/) { return tool_not_available("asset_freshness"); }

}  // namespace sorbel::mcp
