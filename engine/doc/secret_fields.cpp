#include "engine/doc/secret_fields.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/secrecy.h"
#include "engine/base/text.h"
#include "engine/doc/catalog.h"
#include "engine/doc/catalog_index_internal.h"

namespace sorbel {
namespace {

// The catalog's secret field keys, as the build wrote them beside the catalog text, but for
// "url" and "uri": an address is secret only where its value holds a credential.
bool catalog_secret_key(std::string_view lowered) {
  if (lowered == "url" || lowered == "uri") return false;
  const std::span<const std::string_view> keys = catalog_secret_field_keys();
  return std::binary_search(keys.begin(), keys.end(), lowered);
}

bool literal_text(std::string_view text) {
  std::string_view t = trim_view(text);
  return !t.empty() && !t.starts_with("${");
}

}  // namespace

bool is_secret_field(std::string_view name) {
  return catalog_secret_key(ascii_lower(name)) || is_secret_name(name);
}

bool is_secret_member(std::string_view name, std::string_view value) {
  if (is_secret_field(name)) return literal_text(value);
  return holds_credential(value);
}

void mask_secret_members(Json& value) {
  if (value.is_array()) {
    for (Json& element : value) mask_secret_members(element);
    return;
  }
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end(); ++it) {
    Json& member = it.value();
    if (is_secret_field(it.key()) && (member.is_string() || member.is_number())) {
      member = "***";
    } else if (member.is_string()) {
      member = mask_credentials(member.get_ref<const std::string&>());
    } else {
      mask_secret_members(member);
    }
  }
}

}  // namespace sorbel
