#include "mcp/sql_completion_tools.h"

namespace sorbel::mcp {

ToolOutcome complete_node_sql_tool(const Json& /*arguments*/) { return tool_not_available("complete_node_sql"); }

}  // namespace sorbel::mcp
