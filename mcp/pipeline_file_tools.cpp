#include "mcp/pipeline_file_tools.h"

namespace sorbel::mcp {

ToolOutcome validate_pipeline_tool(const Json& /*arguments*/) { return tool_not_available("validate_pipeline"); }

ToolOutcome list_pipelines_tool(const Json& /*arguments*/) { return tool_not_available("list_pipelines"); }

ToolOutcome read_pipeline_tool(const Json& /*arguments*/) { return tool_not_available("read_pipeline"); }

}  // namespace sorbel::mcp
