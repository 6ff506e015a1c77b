/*
 * Reads members without raising errors, by testing the type before each access. The two list
 * readers share json_array_member, which reduces every mismatch to a null pointer, while the text
 * readers make their own checks.
 */
#include "engine/base/json/member_readers.h"

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"

namespace sorbel {

namespace {

// The pointer leads into `value` itself, so it is valid only while `value` lives unchanged; the
// callers copy from it at once.
const Json* json_array_member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(std::string(name));
  if (it == value.end() || !it->is_array()) return nullptr;
  return &*it;
}

}  // namespace

std::vector<Json> json_member_array(const Json& value, std::string_view name) {
  const Json* array = json_array_member(value, name);
  if (!array) return {};
  return std::vector<Json>(array->begin(), array->end());
}

std::vector<std::string> json_member_strings(const Json& value, std::string_view name) {
  std::vector<std::string> texts;
  const Json* array = json_array_member(value, name);
  if (!array) return texts;
  for (const Json& item : *array)
    if (item.is_string()) texts.push_back(item.get<std::string>());
  return texts;
}

std::string json_member_text(const Json& value, std::string_view name) {
  if (!value.is_object()) return {};
  auto it = value.find(std::string(name));
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string json_cell_text(const Json* value) {
  if (!value || value->is_null()) return {};
  if (value->is_string()) return value->get<std::string>();
  // Strings have returned by now, so no quotes are added around a plain text cell.
  return json_to_compact(*value);
}

}  // namespace sorbel
