#include "engine/doc/secret_fields.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/secrecy.h"
#include "engine/base/text.h"
#include "engine/doc/catalog.h"

namespace sorbel {
namespace {

// The keys of the field objects that carry "secret": true, read from the catalog text in one
// forward pass: a run asks this before its first stage, and parsing the whole catalog document
// would cost it tens of milliseconds.
std::set<std::string, std::less<>> flagged_keys(std::string_view text) {
  struct Open {
    bool object = false;
    std::string_view key;
    bool secret = false;
  };
  std::set<std::string, std::less<>> keys;
  std::vector<Open> open;
  std::string_view member;  // the member name whose value comes next, in the innermost object
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '"') {
      // Views of the raw text: the names and keys compared here hold no escapes.
      const std::size_t begin = i + 1;
      for (++i; i < n && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      const std::string_view s = text.substr(begin, std::min(i, n) - begin);
      std::size_t j = i + 1;
      while (j < n && (text[j] == ' ' || text[j] == '\n' || text[j] == '\r' || text[j] == '\t')) ++j;
      const bool in_object = !open.empty() && open.back().object;
      if (j < n && text[j] == ':' && in_object) {
        member = s;
        i = j;
        continue;
      }
      if (member == "key" && in_object) open.back().key = s;
      member = {};
    } else if (c == '{' || c == '[') {
      open.push_back({.object = c == '{'});
      member = {};
    } else if (c == '}' || c == ']') {
      if (!open.empty()) {
        if (open.back().secret && !open.back().key.empty()) keys.insert(ascii_lower(open.back().key));
        open.pop_back();
      }
      member = {};
    } else if (c == 't' && member == "secret" && text.compare(i, 4, "true") == 0) {
      if (!open.empty() && open.back().object) open.back().secret = true;
      member = {};
      i += 3;
    } else if (c == ',') {
      member = {};
    }
  }
  return keys;
}

const std::set<std::string, std::less<>>& catalog_secret_keys() {
  static const std::set<std::string, std::less<>> keys = [] {
    std::set<std::string, std::less<>> out = flagged_keys(component_catalog_text());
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
