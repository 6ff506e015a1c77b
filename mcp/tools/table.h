#pragma once
// The 33 tools of sorbel-mcp: one row per tool holding its published name, description and
// input schema, and the handler that tools/call runs for that name. The list an agent reads and
// the names the dispatcher accepts therefore come from the same rows.

#include <span>
#include <string_view>

#include "engine/base/json/value.h"
#include "mcp/tools/outcome.h"
#include "mcp/tools/row.h"

namespace sorbel::mcp {

// Every tool in published order. Built once, read-only afterwards.
std::span<const ToolRow> tool_rows();

// The handler of the tool named exactly `name` (byte for byte); null when no tool has it.
ToolHandler find_tool_handler(std::string_view name);

// The row of the tool named exactly `name`; null when no tool has it.
const ToolRow* find_tool_row(std::string_view name);

// The tools/list table: a new array of 33 entries made by tool_entry (a copy that belongs to
// the caller), each
// {"name", "description", "inputSchema": {"type": "object", "properties", "required"?,
// "anyOf" | "allOf"?}, "annotations"?}. "required" appears only for the tools that require
// arguments, never empty; "anyOf" names the alternatives of a tool's one choice (`pipeline` or
// `path`), "allOf" one "anyOf" per choice when there are several; "annotations" is
// {"readOnlyHint": true} for the tools that change nothing.
Json tool_definitions();

}  // namespace sorbel::mcp
