#pragma once
// Binding a pipeline's SQL against its upstream columns without running it. Until its handlers are built, each answers
// "<tool> is not available in this build yet".

#include "mcp/tool_outcome.h"

namespace sorbel::mcp {

ToolOutcome check_node_sql_tool(const Json& arguments);

}  // namespace sorbel::mcp
