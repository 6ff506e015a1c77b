#include "mcp/catalog_tools.h"

namespace sorbel::mcp {

ToolOutcome list_components_tool(const Json& /*arguments*/) { return tool_not_available("list_components"); }

ToolOutcome component_capabilities_tool(const Json& /*arguments*/) { return tool_not_available("component_capabilities"); }

ToolOutcome get_component_schema_tool(const Json& /*arguments*/) { return tool_not_available("get_component_schema"); }

}  // namespace sorbel::mcp
