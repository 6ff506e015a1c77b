#pragma once
// Merging a partial change into a pipeline file. Until its handlers are built, each answers
// "<tool> is not available in this build yet".

#include "mcp/tool_outcome.h"

namespace sorbel::mcp {

ToolOutcome update_pipeline_tool(const Json& arguments);

}  // namespace sorbel::mcp
