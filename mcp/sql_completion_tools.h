#pragma once
// Completion suggestions at a cursor position in a node's SQL. Until its handlers are built, each answers
// "<tool> is not available in this build yet".

#include "mcp/tool_outcome.h"

namespace sorbel::mcp {

ToolOutcome complete_node_sql_tool(const Json& arguments);

}  // namespace sorbel::mcp
