#pragma once
// Validating, listing and reading pipeline files. Until its handlers are built, each answers
// "<tool> is not available in this build yet".

#include "mcp/tool_outcome.h"

namespace sorbel::mcp {

ToolOutcome validate_pipeline_tool(const Json& arguments);
ToolOutcome list_pipelines_tool(const Json& arguments);
ToolOutcome read_pipeline_tool(const Json& arguments);

}  // namespace sorbel::mcp
