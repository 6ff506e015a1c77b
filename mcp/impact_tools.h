#pragma once
// Column impact: what downstream columns derive from a source column. Until its handlers are built, each answers
// "<tool> is not available in this build yet".

#include "mcp/tool_outcome.h"

namespace sorbel::mcp {

ToolOutcome pipeline_impact_tool(const Json& arguments);

}  // namespace sorbel::mcp
