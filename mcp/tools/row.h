#pragma once
// One row of the tool table: a tool's published name, description and input schema, and the
// handler tools/call runs for it. Each group of tools defines its own rows beside its handlers;
// the table (table.h) puts them in published order. Agents and the prompts written for
// them rely on the names and texts word for word, and on the order of every object's keys.

#include <string_view>
#include <vector>

#include "mcp/tools/outcome.h"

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

// A choice the arguments must make: at least one of the alternatives, each naming the
// arguments it needs together (`pipeline`, or `path`; `path`, or `workspace` with `id`).
using ToolChoice = std::vector<std::vector<std::string_view>>;

struct ToolRow {
  std::string_view name;
  ToolHandler handler;
  std::string_view description;
  std::vector<ToolProperty> properties;
  // Written as the schema's "anyOf" (several: "allOf" of one "anyOf" each); the handler says
  // what is missing when none is met.
  std::vector<ToolChoice> choices = {};
  // The tool changes nothing (no file, record or remote system): "annotations":
  // {"readOnlyHint": true}.
  bool read_only = false;
};

// The choice of the tools that take a pipeline inline or by file.
inline const ToolChoice kPipelineOrPath = {{"pipeline"}, {"path"}};

}  // namespace sorbel::mcp
