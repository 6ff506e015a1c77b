#pragma once
// One entry of the published tool list: {"name", "description", "inputSchema"} in that order,
// and "annotations" last when there are any.

#include <string_view>

#include "engine/base/json/value.h"

namespace sorbel::mcp {

// Takes the schema over (moved into the entry, checked for nothing). Cannot fail.
Json tool_entry(std::string_view name, std::string_view description, Json&& input_schema);

// The same with the tool's annotations: {"readOnlyHint": true} for a tool that changes nothing.
Json tool_entry(std::string_view name, std::string_view description, Json&& input_schema, bool read_only);

}  // namespace sorbel::mcp
