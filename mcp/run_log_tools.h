#pragma once
// Reading the tail of a pipeline's run log. Until its handlers are built, each answers
// "<tool> is not available in this build yet".

#include "mcp/tool_outcome.h"

namespace sorbel::mcp {

ToolOutcome read_run_logs_tool(const Json& arguments);

}  // namespace sorbel::mcp
