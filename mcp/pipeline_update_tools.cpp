#include "mcp/pipeline_update_tools.h"

namespace sorbel::mcp {

ToolOutcome update_pipeline_tool(const Json& /*arguments*/) { return tool_not_available("update_pipeline"); }

}  // namespace sorbel::mcp
