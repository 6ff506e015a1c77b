/*
 * Looks each member up with find_prop and takes its value when the JSON type fits; otherwise a
 * fixed fallback is returned, so callers can chain these readers without checking types
 * themselves.
 */
#include "engine/governance/report_reading_internal.h"

#include <nlohmann/json.hpp>

#include "engine/doc/node_props.h"

namespace sorbel {

std::string report_text(const Json& object, std::string_view key) {
  const Json* v = find_prop(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool report_flag(const Json& object, std::string_view key) {
  const Json* v = find_prop(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Goes by the stored number type, not the value: -3, 2.0 and a 5 stored from a signed int all give
// 0.
std::uint64_t report_count(const Json& object, std::string_view key) {
  const Json* v = find_prop(object, key);
  return v && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
}

const Json& report_array(const Json& object, std::string_view key) {
  static const Json empty = Json::array();
  const Json* v = find_prop(object, key);
  return v && v->is_array() ? *v : empty;
}

const Json& report_value(const Json& object, std::string_view key) {
  static const Json none;
  const Json* v = find_prop(object, key);
  return v ? *v : none;
}

}  // namespace sorbel
