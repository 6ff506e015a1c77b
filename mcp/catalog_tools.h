#pragma once
// Component catalog tools: what components exist, their capability records and their full schemas. Until its handlers are built, each answers
// "<tool> is not available in this build yet".

#include "mcp/tool_outcome.h"

namespace sorbel::mcp {

ToolOutcome list_components_tool(const Json& arguments);
ToolOutcome component_capabilities_tool(const Json& arguments);
ToolOutcome get_component_schema_tool(const Json& arguments);

}  // namespace sorbel::mcp
