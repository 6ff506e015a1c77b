#include "mcp/run_tools.h"

namespace sorbel::mcp {

ToolOutcome run_pipeline_tool(const Json& /*arguments*/) { return tool_not_available("run_pipeline"); }

}  // namespace sorbel::mcp
