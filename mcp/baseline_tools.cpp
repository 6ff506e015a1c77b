#include "mcp/baseline_tools.h"

namespace sorbel::mcp {

ToolOutcome baseline_list_tool(const Json& /*arguments*/) { return tool_not_available("baseline_list"); }

ToolOutcome baseline_inspect_tool(const Json& /*arguments*/) { return tool_not_available("baseline_inspect"); }

ToolOutcome baseline_accept_tool(const Json& /*arguments*/) { return tool_not_available("baseline_accept"); }

ToolOutcome baseline_clear_tool(const Json& /*arguments*/) { return tool_not_available("baseline_clear"); }

}  // namespace sorbel::mcp
