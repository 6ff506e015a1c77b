#pragma once
// JSON pointers (RFC 6901) into answers of outside services: where the records, the next cursor
// or the total count sit in a response.

#include <string_view>

#include "engine/base/json/value.h"

namespace sorbel {

// The value `pointer` names in `document`, or null when it names nothing there. The empty
// pointer names the document itself; each "/"-separated token names an object member ("~1"
// standing for "/" and "~0" for "~") or an array index (decimal digits without a leading zero).
// A pointer that does not begin with "/" names nothing. Never throws.
const Json* json_pointer_find(const Json& document, std::string_view pointer);

}  // namespace sorbel
