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

namespace {

// Where mask_secret_members leaves "***": a whole value, a URL's user information, a
// parameter's value ("password=***") or an authorisation's credential ("Bearer ***").
bool holds_mask(std::string_view text) {
  if (trim_view(text) == "***") return true;
  for (std::size_t at = text.find("***"); at != std::string_view::npos; at = text.find("***", at + 1)) {
    std::string_view before = text.substr(0, at);
    if (before.ends_with("://") && text.substr(at + 3).starts_with("@")) return true;
    while (!before.empty() && before.back() == ' ') before.remove_suffix(1);
    if (before.ends_with("=")) return true;
    const std::string lowered = ascii_lower(before);
    if (lowered.ends_with("bearer") || lowered.ends_with("basic")) return true;
  }
  return false;
}

}  // namespace

namespace {

// The key of the first member, depth first in document order, whose (key, value) `hit` takes.
template <class Hit>
std::optional<std::string> first_member_where(const Json& value, const Hit& hit) {
  if (value.is_array()) {
    for (const Json& element : value)
      if (auto found = first_member_where(element, hit)) return found;
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (hit(it.key(), it.value())) return it.key();
    if (auto found = first_member_where(it.value(), hit)) return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> masked_secret_member(const Json& value) {
  return first_member_where(value, [](const std::string&, const Json& member) {
    return member.is_string() && holds_mask(member.get_ref<const std::string&>());
  });
}

std::optional<std::string> literal_secret_member(const Json& value) {
  return first_member_where(value, [](const std::string& name, const Json& member) {
    if (member.is_number()) return is_secret_field(name);
    return member.is_string() && is_secret_member(name, member.get_ref<const std::string&>());
  });
}

}  // namespace sorbel
