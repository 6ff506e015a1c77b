#pragma once
// Running a pipeline headlessly in the server process. Until its handlers are built, each answers
// "<tool> is not available in this build yet".

#include "mcp/tool_outcome.h"

namespace sorbel::mcp {

ToolOutcome run_pipeline_tool(const Json& arguments);

}  // namespace sorbel::mcp
