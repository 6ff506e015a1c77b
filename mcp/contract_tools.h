#pragma once
// Suggesting data contracts for a pipeline's columns. Until its handlers are built, each answers
// "<tool> is not available in this build yet".

#include "mcp/tool_outcome.h"

namespace sorbel::mcp {

ToolOutcome suggest_contracts_tool(const Json& arguments);

}  // namespace sorbel::mcp
