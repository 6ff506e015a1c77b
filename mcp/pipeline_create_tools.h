#pragma once
// Writing a new pipeline file and registering it in the workspace repository. Until its handlers are built, each answers
// "<tool> is not available in this build yet".

#include "mcp/tool_outcome.h"

namespace sorbel::mcp {

ToolOutcome create_pipeline_tool(const Json& arguments);

}  // namespace sorbel::mcp
