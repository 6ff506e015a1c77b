#pragma once
// Cross-pipeline impact through the assets pipelines name. Until its handlers are built, each answers
// "<tool> is not available in this build yet".

#include "mcp/tool_outcome.h"

namespace sorbel::mcp {

ToolOutcome workspace_impact_tool(const Json& arguments);

}  // namespace sorbel::mcp
