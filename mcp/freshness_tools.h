#pragma once
// Asset freshness against declared limits. Until its handlers are built, each answers
// "<tool> is not available in this build yet".

#include "mcp/tool_outcome.h"

namespace sorbel::mcp {

ToolOutcome asset_freshness_tool(const Json& arguments);

}  // namespace sorbel::mcp
