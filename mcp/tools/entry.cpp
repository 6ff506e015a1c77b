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

}  // namespace sorbel::mcp
