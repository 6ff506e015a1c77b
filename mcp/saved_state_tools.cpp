#include "mcp/saved_state_tools.h"

namespace sorbel::mcp {

ToolOutcome backfill_list_tool(const Json& /*arguments*/) { return tool_not_available("backfill_list"); }

ToolOutcome backfill_set_tool(const Json& /*arguments*/) { return tool_not_available("backfill_set"); }

ToolOutcome backfill_clear_tool(const Json& /*arguments*/) { return tool_not_available("backfill_clear"); }

}  // namespace sorbel::mcp
