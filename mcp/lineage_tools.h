#pragma once
// Column lineage and the structural verification of a pipeline. Until its handlers are built, each answers
// "<tool> is not available in this build yet".

#include "mcp/tool_outcome.h"

namespace sorbel::mcp {

ToolOutcome pipeline_lineage_tool(const Json& arguments);
ToolOutcome verify_pipeline_tool(const Json& arguments);

}  // namespace sorbel::mcp
