#include "mcp/pipeline_create_tools.h"

namespace sorbel::mcp {

ToolOutcome create_pipeline_tool(const Json& /*arguments*/) { return tool_not_available("create_pipeline"); }

}  // namespace sorbel::mcp
