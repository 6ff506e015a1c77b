#include "engine/packaging/secret_fields.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/base/url/userinfo.h"
#include "engine/plan/asset_identity.h"

namespace sorbel {
namespace {

bool is_ascii_alnum_byte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool contains_alnum_whole_word(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t at = text.find(word, from);
    if (at == std::string_view::npos) return false;
    bool before_ok = at == 0 || !is_ascii_alnum_byte(text[at - 1]);
    std::size_t end = at + word.size();
    bool after_ok = end >= text.size() || !is_ascii_alnum_byte(text[end]);
    if (before_ok && after_ok) return true;
    from = at + 1;
  }
  return false;
}

bool is_build_secret_name(std::string_view key) { return is_secret_property_name(key); }

std::string env_var_name(std::string_view key) {
  std::string name;
  bool after_lower_or_digit = false;
  for (char c : key) {
    bool upper = c >= 'A' && c <= 'Z';
    bool lower = c >= 'a' && c <= 'z';
    bool digit = c >= '0' && c <= '9';
    if (upper && after_lower_or_digit) name.push_back('_');
    if (upper || lower || digit) {
      name.push_back(ascii_upper(c));
    } else if (name.empty() || name.back() != '_') {
      name.push_back('_');
    }
    after_lower_or_digit = lower || digit;
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

void collect_secret_findings(const Json& value, const std::string* enclosing_key,
                             std::string_view source, const std::vector<std::string>& known_values,
                             std::vector<SecretFinding>& findings) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (is_build_secret_name(key) && member.is_string()) {
        const auto& text = member.get_ref<const std::string&>();
        if (!text.empty()) findings.push_back({text, env_var_name(key), std::string(source)});
      }
      collect_secret_findings(member, &key, source, known_values, findings);
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      collect_secret_findings(element, enclosing_key, source, known_values, findings);
    }
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // A password written into a URL ("amqp://user:secret@host") is sealed like a secret-named
    // property: only the password becomes a placeholder, so the address keeps its shape.
    for (std::string_view password : url_passwords(text)) {
      std::string name = enclosing_key ? env_var_name(*enclosing_key) : std::string();
      findings.push_back({std::string(password), name.empty() ? "URL_PASSWORD" : name + "_PASSWORD",
                          std::string(source)});
    }
    if (text.size() <= 3) return;
    for (const auto& known : known_values) {
      if (text != known) continue;
      std::string name = enclosing_key ? env_var_name(*enclosing_key) : std::string();
      if (name.empty()) name = "SECRET";
      findings.push_back({text, std::move(name), std::string(source)});
      return;
    }
  }
}

std::expected<void, std::string> leak_guard(std::string_view text, std::string_view label,
                                            const std::vector<SecretPair>& pairs,
                                            const std::vector<std::string>& known_values) {
  auto leaks = [&](std::string_view candidate) {
    return !candidate.empty() && text.find(candidate) != std::string_view::npos;
  };
  bool found = false;
  for (const auto& pair : pairs) found = found || leaks(pair.value);
  for (const auto& known : known_values) found = found || leaks(known);
  if (found) {
    return std::unexpected(
        fmt::format("leak guard: a secret value appears in plaintext in {} (build aborted)", label));
  }
  return {};
}

}  // namespace sorbel
