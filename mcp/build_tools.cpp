#include "mcp/build_tools.h"

namespace sorbel::mcp {

ToolOutcome build_pipeline_tool(const Json& /*arguments*/) { return tool_not_available("build_pipeline"); }

}  // namespace sorbel::mcp
