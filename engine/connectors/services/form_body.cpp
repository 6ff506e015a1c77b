#include "engine/connectors/services/form_body.h"

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"

namespace sorbel {

std::string row_value_text(const Json* value) {
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return value->get<std::string>();
  return json_to_compact(*value);
}

std::string form_field_pair(std::string_view key, const Json& value) {
  return form_urlencode(key) + "=" + form_urlencode(row_value_text(&value));
}

std::string form_encode_row(const Json& row) {
  std::string body;
  if (!row.is_object()) return body;
  for (auto it = row.begin(); it != row.end(); ++it) {
    if (!body.empty()) body.push_back('&');
    body += form_field_pair(it.key(), it.value());
  }
  return body;
}

}  // namespace sorbel
