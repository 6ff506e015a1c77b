#pragma once
// Data baselines of qa.baseline nodes: list, inspect, accept and clear. Until its handlers are built, each answers
// "<tool> is not available in this build yet".

#include "mcp/tool_outcome.h"

namespace sorbel::mcp {

ToolOutcome baseline_list_tool(const Json& arguments);
ToolOutcome baseline_inspect_tool(const Json& arguments);
ToolOutcome baseline_accept_tool(const Json& arguments);
ToolOutcome baseline_clear_tool(const Json& arguments);

}  // namespace sorbel::mcp
