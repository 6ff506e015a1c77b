#pragma once
// Building a pipeline into one self-contained executable through sorbel-runner. Until its handlers are built, each answers
// "<tool> is not available in this build yet".

#include "mcp/tool_outcome.h"

namespace sorbel::mcp {

ToolOutcome build_pipeline_tool(const Json& arguments);

}  // namespace sorbel::mcp
