#pragma once
// Running the workspace's pipeline tests through sorbel-runner. Until its handlers are built, each answers
// "<tool> is not available in this build yet".

#include "mcp/tool_outcome.h"

namespace sorbel::mcp {

ToolOutcome run_tests_tool(const Json& arguments);

}  // namespace sorbel::mcp
