#pragma once
// One row as an "application/x-www-form-urlencoded" body, and the text a row's value becomes
// wherever the REST sink writes values as text (form fields, text templates).

#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/base/url/percent_encoding.h"

namespace sorbel {

// A value as text: empty for a missing value (null pointer) or JSON null, a string's own text,
// and the compact JSON of anything else (true, 2.5, [1,"a"]).
std::string row_value_text(const Json* value);

// One form item (form_urlencode of engine/base/url/percent_encoding.h): form_urlencode(key) "=" form_urlencode(row_value_text(value)).
std::string form_field_pair(std::string_view key, const Json& value);

// The row's members in their order as form items joined by "&"; the empty text for a row that
// is not an object, or an empty object.
std::string form_encode_row(const Json& row);

}  // namespace sorbel
