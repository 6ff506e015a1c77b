#pragma once
// Change review: diffs, trust scores and schema drift. Until its handlers are built, each answers
// "<tool> is not available in this build yet".

#include "mcp/tool_outcome.h"

namespace sorbel::mcp {

ToolOutcome diff_pipelines_tool(const Json& arguments);
ToolOutcome trust_report_tool(const Json& arguments);
ToolOutcome schema_drift_tool(const Json& arguments);

}  // namespace sorbel::mcp
