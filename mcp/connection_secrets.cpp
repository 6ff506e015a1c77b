#include "mcp/connection_secrets.h"

#include <nlohmann/json.hpp>

#include "engine/doc/secret_fields.h"

namespace sorbel::mcp {

std::optional<std::string> find_literal_secret_field(const Json& value) {
  if (value.is_array()) {
    for (const Json& element : value)
      if (auto hit = find_literal_secret_field(element)) return hit;
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const Json& member = it.value();
    if (member.is_number() && is_secret_field(it.key())) return it.key();
    if (member.is_string() && is_secret_member(it.key(), member.get_ref<const std::string&>())) return it.key();
    if (auto hit = find_literal_secret_field(member)) return hit;
  }
  return std::nullopt;
}

}  // namespace sorbel::mcp
