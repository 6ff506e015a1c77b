#include "mcp/backfill_tools.h"

namespace sorbel::mcp {

ToolOutcome backfill_tool(const Json& /*arguments*/) { return tool_not_available("backfill"); }

}  // namespace sorbel::mcp
