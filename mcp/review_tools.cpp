#include "mcp/review_tools.h"

namespace sorbel::mcp {

ToolOutcome diff_pipelines_tool(const Json& /*arguments*/) { return tool_not_available("diff_pipelines"); }

ToolOutcome trust_report_tool(const Json& /*arguments*/) { return tool_not_available("trust_report"); }

ToolOutcome schema_drift_tool(const Json& /*arguments*/) { return tool_not_available("schema_drift"); }

}  // namespace sorbel::mcp
