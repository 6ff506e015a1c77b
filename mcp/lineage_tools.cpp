#include "mcp/lineage_tools.h"

namespace sorbel::mcp {

ToolOutcome pipeline_lineage_tool(const Json& /*arguments*/) { return tool_not_available("pipeline_lineage"); }

ToolOutcome verify_pipeline_tool(const Json& /*arguments*/) { return tool_not_available("verify_pipeline"); }

}  // namespace sorbel::mcp
