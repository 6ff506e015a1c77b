/*
 * Compares the arguments of a tools/call with the properties of the tool's row and words the first
 * fault found, or returns nothing when they pass. Names are settled first: a key the row does not
 * list is refused before the type of a listed one is looked at. Then the properties are taken in
 * row order, with type, enum and array items checked in that sequence, so later steps can rely on
 * the type already proven.
 */
#include "mcp/tools/argument_check.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/doc/catalog.h"

namespace sorbel::mcp {
namespace {

constexpr std::size_t kShownValueChars = 60;

// A value as a fault shows it: its kind, and its text when short.
std::string value_described(const Json& value) {
  std::string text = json_to_compact(value);
  if (text.size() > kShownValueChars) text = text.substr(0, kShownValueChars) + "...";
  if (value.is_string()) return "the text " + text;
  if (value.is_boolean()) return text;
  if (value.is_number()) return "the number " + text;
  if (value.is_array()) return "an array";
  if (value.is_object()) return "an object";
  // Null ends up here, for example as an array item, and is shown by its bare JSON text.
  return text;
}

// A fraction such as 2.5 is no "integer", but -1 is one, so a tool that needs a non-negative
// number has to check that itself. A type word not listed here passes unchecked.
bool has_type(const Json& value, std::string_view type) {
  if (type == "string") return value.is_string();
  if (type == "integer") return value.is_number_integer();
  if (type == "boolean") return value.is_boolean();
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  return true;
}

std::string_view type_wanted(std::string_view type) {
  if (type == "string") return "a text";
  if (type == "integer") return "an integer";
  if (type == "boolean") return "true or false";
  if (type == "object") return "an object";
  if (type == "array") return "an array of texts";
  return type;
}

// `what` arrives already quoted, such as "'kind'" or "'supports' items". The comparison is exact,
// so "Source" is refused where "source" is allowed.
std::optional<std::string> enum_fault(std::string_view what, const std::vector<std::string_view>& allowed,
                                      const std::string& value) {
  if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return std::nullopt;
  std::vector<std::string> names(allowed.begin(), allowed.end());
  std::string fault = fmt::format("{} must be one of {}, got \"{}\"", what, fmt::join(names, ", "), value);
  if (auto near = closest_name(value, names)) fault += fmt::format(" - did you mean \"{}\"?", *near);
  return fault;
}

}  // namespace

// Whether a required property is there is not looked at: null arguments and absent members pass,
// and the handler answers for them, as get_component_schema does with "missing 'componentId'".
std::optional<std::string> tool_argument_fault(const ToolRow& row, const Json& arguments) {
  if (arguments.is_null()) return std::nullopt;
  if (!arguments.is_object()) return fmt::format("arguments must be an object, got {}", value_described(arguments));
  // An argument the tool does not take is refused by name: read as absent, a misspelt or
  // unsupported argument would let the tool answer something else than what was asked.
  std::vector<std::string> names;
  for (const ToolProperty& p : row.properties) names.emplace_back(p.name);
  for (const auto& [key, _] : arguments.items()) {
    if (std::find(names.begin(), names.end(), key) != names.end()) continue;
    const auto near = closest_name(key, names);
    return fmt::format("{} does not take the argument '{}'{}; it takes {}", row.name, key,
                       near ? fmt::format(" (did you mean '{}'?)", *near) : std::string(), fmt::join(names, ", "));
  }
  for (const ToolProperty& p : row.properties) {
    auto it = arguments.find(std::string(p.name));
    if (it == arguments.end() || it->is_null()) continue;
    const Json& value = *it;
    if (!has_type(value, p.type))
      return fmt::format("'{}' must be {}, got {}", p.name, type_wanted(p.type), value_described(value));
    if (!p.enum_values.empty()) {
      // get<std::string> throws on a value that is not a string, so a row may give enum_values
      // only to a property of type "string", which has_type has checked by now.
      if (auto fault = enum_fault(fmt::format("'{}'", p.name), p.enum_values, value.get<std::string>())) return fault;
    }
    // An empty array passes. Items are checked in order and the first bad one ends the check.
    if (p.has_items) {
      for (const Json& item : value) {
        if (!item.is_string())
          return fmt::format("'{}' items must be texts, got {}", p.name, value_described(item));
        if (!p.items_enum.empty()) {
          if (auto fault = enum_fault(fmt::format("'{}' items", p.name), p.items_enum, item.get<std::string>()))
            return fault;
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace sorbel::mcp
