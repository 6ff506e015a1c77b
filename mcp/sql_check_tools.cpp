#include "mcp/sql_check_tools.h"

namespace sorbel::mcp {

ToolOutcome check_node_sql_tool(const Json& /*arguments*/) { return tool_not_available("check_node_sql"); }

}  // namespace sorbel::mcp
