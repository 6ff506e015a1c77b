#include "engine/doc/secret_fields.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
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

namespace {

// A text that holds a JSON object or array (a service account's key file pasted into a field,
// a header list written as text): its members are judged as the document's own.
std::optional<Json> structured_json_text(std::string_view text) {
  const std::string_view t = trim_view(text);
  if (t.size() < 2 || !((t.front() == '{' && t.back() == '}') || (t.front() == '[' && t.back() == ']')))
    return std::nullopt;
  auto parsed = parse_json_text(t);
  if (!parsed || !parsed->is_structured()) return std::nullopt;
  return std::move(*parsed);
}

// The member names under which a name/value pair names its value: [{"name": "X-Api-Key",
// "value": "..."}], a header list, a form's fields, a context variable's "key".
constexpr std::array<std::string_view, 5> kPairNameKeys = {"name", "key", "header", "field", "param"};

// The name a pair object gives its "value" member when that value is secret: the pair's name
// when it names a secret, "value" when the object says "secret": true; none otherwise.
std::optional<std::string> secret_pair_label(const Json& object) {
  if (!object.is_object() || !object.contains("value")) return std::nullopt;
  if (auto flag = object.find("secret"); flag != object.end() && flag->is_boolean() && flag->get<bool>())
    return std::string("value");
  for (std::string_view key : kPairNameKeys) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string() && is_secret_field(it->get_ref<const std::string&>()))
      return it->get<std::string>();
  }
  return std::nullopt;
}

bool literal_value(const Json& value) {
  if (value.is_number()) return true;
  return value.is_string() && literal_text(value.get_ref<const std::string&>());
}

}  // namespace

bool is_secret_member(std::string_view name, std::string_view value) {
  if (is_secret_field(name)) return literal_text(value);
  if (holds_credential(value)) return true;
  if (auto inner = structured_json_text(value)) return literal_secret_member(*inner).has_value();
  return false;
}

void mask_secret_members(Json& value) {
  if (value.is_array()) {
    for (Json& element : value) mask_secret_members(element);
    return;
  }
  if (!value.is_object()) return;
  const bool secret_pair = secret_pair_label(value).has_value();
  for (auto it = value.begin(); it != value.end(); ++it) {
    Json& member = it.value();
    const bool secret = is_secret_field(it.key()) || (secret_pair && it.key() == "value");
    if (secret && (member.is_string() || member.is_number())) {
      member = "***";
    } else if (member.is_string()) {
      const std::string& text = member.get_ref<const std::string&>();
      if (auto inner = structured_json_text(text)) {
        Json masked = *inner;
        mask_secret_members(masked);
        if (masked != *inner) member = json_to_compact(masked);
      } else {
        member = mask_credentials(text);
      }
    } else {
      mask_secret_members(member);
    }
  }
}

namespace {

// Where mask_secret_members leaves "***": a whole value, or where mask_credentials leaves it.
bool holds_mask(std::string_view text) { return trim_view(text) == "***" || holds_credential_mask(text); }

// The key of the first member, depth first in document order, whose (key, value) `hit` takes;
// a pair object whose value `pair_hit` takes gives the pair's label.
template <class Hit, class PairHit>
std::optional<std::string> first_member_where(const Json& value, const Hit& hit, const PairHit& pair_hit) {
  if (value.is_array()) {
    for (const Json& element : value)
      if (auto found = first_member_where(element, hit, pair_hit)) return found;
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  if (auto label = secret_pair_label(value); label && pair_hit(value["value"])) return label;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (hit(it.key(), it.value())) return it.key();
    if (auto found = first_member_where(it.value(), hit, pair_hit)) return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> masked_secret_member(const Json& value) {
  return first_member_where(
      value,
      [](const std::string&, const Json& member) {
        if (!member.is_string()) return false;
        const std::string& text = member.get_ref<const std::string&>();
        if (holds_mask(text)) return true;
        auto inner = structured_json_text(text);
        return inner && masked_secret_member(*inner).has_value();
      },
      [](const Json&) { return false; });
}

std::optional<std::string> literal_secret_member(const Json& value) {
  return first_member_where(
      value,
      [](const std::string& name, const Json& member) {
        if (member.is_number()) return is_secret_field(name);
        return member.is_string() && is_secret_member(name, member.get_ref<const std::string&>());
      },
      literal_value);
}

std::uint64_t mask_secret_members_cost(std::string_view text) {
  return json_text_memory_bound_with_inner_texts(text) + 2 * text.size();
}

std::uint64_t mask_secret_text_document_cost(std::string_view text) {
  // The lines' way: the result, which a mask of three characters in place of one makes at most
  // three times as long, reserved and grown, and the copy mask_credentials makes of it.
  std::uint64_t cost = 8 * static_cast<std::uint64_t>(text.size()) + 64;
  const std::string_view t = trim_view(text);
  if (t.size() >= 2 && (t.front() == '{' || t.front() == '['))
    cost += 2 * json_text_memory_bound_with_inner_texts(t) + 3 * json_text_written_bound(t, {true, true});
  return cost;
}

std::string mask_secret_text_document(std::string_view text) {
  if (auto document = structured_json_text(text)) {
    Json masked = *document;
    mask_secret_members(masked);
    if (masked == *document) return std::string(text);
    return json_to_pretty(masked);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(at, end - at);
    // "name = value", "name: value" and "export NAME=value": the value of a secret name goes.
    const std::size_t separator = line.find_first_of("=:");
    bool masked = false;
    if (separator != std::string_view::npos) {
      std::string_view name = trim_view(line.substr(0, separator));
      if (name.starts_with("export ")) name = trim_view(name.substr(7));
      if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front())
        name = name.substr(1, name.size() - 2);
      std::size_t value_begin = separator + 1;
      while (value_begin < line.size() && (line[value_begin] == ' ' || line[value_begin] == '\t')) ++value_begin;
      std::size_t value_end = line.size();
      while (value_end > value_begin && std::string_view(" \t\r\n").find(line[value_end - 1]) != std::string_view::npos)
        --value_end;
      if (!name.empty() && name.find_first_of(" \t") == std::string_view::npos && is_secret_field(name) &&
          literal_text(line.substr(value_begin, value_end - value_begin))) {
        out.append(line.substr(0, value_begin));
        out.append("***");
        out.append(line.substr(value_end));
        masked = true;
      }
    }
    if (!masked) out.append(line);
    at = end;
  }
  // Credentials in their own form, wherever they stand, also across lines (a private key).
  return mask_credentials(out);
}

}  // namespace sorbel
