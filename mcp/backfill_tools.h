#pragma once
// Partitioned backfills: create, status, retry and cancel. Until its handlers are built, each answers
// "<tool> is not available in this build yet".

#include "mcp/tool_outcome.h"

namespace sorbel::mcp {

ToolOutcome backfill_tool(const Json& arguments);

}  // namespace sorbel::mcp
