/*
 * Walks a JSON value recursively and gathers the trimmed names of its placeholders, leaving out
 * those resolved_without_user recognises; one clock reading serves the whole walk.
 */
#include "engine/context/placeholders/names.h"

#include <nlohmann/json.hpp>

#include "engine/context/placeholders/context_vars.h"
#include "engine/context/placeholders/date_tokens.h"

namespace sorbel {

namespace {

// The offset counts too: "date+1d" is a date token and left out, while "date+1", digits without a
// unit, is collected.
bool resolved_without_user(std::string_view name, std::int64_t now) {
  return name.starts_with("ENV:") || name.starts_with("VAULT:") || name == "workspace" ||
         name == "projectroot" || parse_date_token(name, now).has_value();
}

void collect(const Json& value, std::int64_t now, std::set<std::string>& names) {
  if (value.is_string()) {
    for (const auto& m : find_placeholders(value.get_ref<const std::string&>(), PlaceholderForm::Any))
      if (!resolved_without_user(m.name, now)) names.emplace(m.name);
  } else if (value.is_array() || value.is_object()) {
    for (const auto& element : value) collect(element, now, names);
  }
}

}  // namespace

void collect_placeholder_names(const Json& value, std::set<std::string>& names) {
  collect(value, current_unix_seconds(), names);
}

}  // namespace sorbel
