#pragma once
// The workspace's saved connections: list (secrets masked) and create. Until its handlers are built, each answers
// "<tool> is not available in this build yet".

#include "mcp/tool_outcome.h"

namespace sorbel::mcp {

ToolOutcome list_connections_tool(const Json& arguments);
ToolOutcome create_connection_tool(const Json& arguments);

}  // namespace sorbel::mcp
