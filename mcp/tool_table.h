#pragma once
// The 33 tools of sorbel-mcp: one row per tool holding its published name, description and
// input schema, and the handler that tools/call runs for that name. The list an agent reads and
// the names the dispatcher accepts therefore come from the same rows.

#include <span>
#include <string_view>
#include <vector>

#include "engine/base/json_value.h"
#include "mcp/tool_outcome.h"

namespace sorbel::mcp {

// One argument of a tool's input schema.
struct ToolProperty {
  std::string_view name;
  std::string_view type;  // "string", "integer", "boolean", "object" or "array"
  std::vector<std::string_view> enum_values;  // "enum", strings only
  bool has_items = false;                     // "items": {"type": "string"} for arrays
  std::vector<std::string_view> items_enum;   // an "enum" inside "items"
  std::string_view description;               // empty: no "description" key
  bool required = false;                      // named in the schema's "required"
};

struct ToolRow {
  std::string_view name;
  ToolHandler handler;
  std::string_view description;
  std::vector<ToolProperty> properties;
};

// Every tool in published order. Built once, read-only afterwards.
std::span<const ToolRow> tool_rows();

// The handler of the tool named exactly `name` (byte for byte); null when no tool has it.
ToolHandler find_tool_handler(std::string_view name);

// The tools/list table: a new array of 33 entries made by tool_entry (a copy that belongs to
// the caller), each
// {"name", "description", "inputSchema": {"type": "object", "properties", "required"?}}.
// "required" appears only for the tools that require arguments, never empty.
Json tool_definitions();

}  // namespace sorbel::mcp
