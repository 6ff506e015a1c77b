#include "engine/doc/secret_fields.h"

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/base/secrecy.h"
#include "engine/base/text.h"
#include "engine/doc/catalog.h"

namespace sorbel {
namespace {

void collect_flagged(const Json& value, std::set<std::string, std::less<>>& keys) {
  if (value.is_object()) {
    auto key = value.find("key");
    auto secret = value.find("secret");
    if (key != value.end() && key->is_string() && secret != value.end() && secret->is_boolean() &&
        secret->get<bool>())
      keys.insert(ascii_lower(key->get<std::string>()));
    for (const auto& member : value) collect_flagged(member, keys);
  } else if (value.is_array()) {
    for (const auto& element : value) collect_flagged(element, keys);
  }
}

const std::set<std::string, std::less<>>& catalog_secret_keys() {
  static const std::set<std::string, std::less<>> keys = [] {
    std::set<std::string, std::less<>> out;
    collect_flagged(shared_catalog_document(), out);
    out.erase("url");
    out.erase("uri");
    return out;
  }();
  return keys;
}

bool literal_text(std::string_view text) {
  std::string_view t = trim_view(text);
  return !t.empty() && !t.starts_with("${");
}

}  // namespace

bool is_secret_field(std::string_view name) {
  return catalog_secret_keys().contains(ascii_lower(name)) || is_secret_name(name);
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
