#include "mcp/connection_tools.h"

namespace sorbel::mcp {

ToolOutcome list_connections_tool(const Json& /*arguments*/) { return tool_not_available("list_connections"); }

ToolOutcome create_connection_tool(const Json& /*arguments*/) { return tool_not_available("create_connection"); }

}  // namespace sorbel::mcp
