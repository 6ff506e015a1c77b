/*
 * Builds a tool-list entry; the longer overload calls the shorter one and adds annotations
 * afterwards, which keeps them last.
 */
#include "mcp/tools/entry.h"

#include <nlohmann/json.hpp>

namespace sorbel::mcp {

Json tool_entry(std::string_view name, std::string_view description, Json&& input_schema) {
  Json entry = Json::object();
  entry["name"] = std::string(name);
  entry["description"] = std::string(description);
  entry["inputSchema"] = std::move(input_schema);
  return entry;
}

Json tool_entry(std::string_view name, std::string_view description, Json&& input_schema, bool read_only) {
  Json entry = tool_entry(name, description, std::move(input_schema));
  // A tool that may change something gets no "annotations" key, not a false hint.
  if (read_only) entry["annotations"] = Json{{"readOnlyHint", true}};
  return entry;
}

}  // namespace sorbel::mcp
