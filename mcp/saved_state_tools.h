#pragma once
// The saved state a pipeline resumes from: list, set and clear. Until its handlers are built, each answers
// "<tool> is not available in this build yet".

#include "mcp/tool_outcome.h"

namespace sorbel::mcp {

ToolOutcome backfill_list_tool(const Json& arguments);
ToolOutcome backfill_set_tool(const Json& arguments);
ToolOutcome backfill_clear_tool(const Json& arguments);

}  // namespace sorbel::mcp
