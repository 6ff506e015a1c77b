#pragma once
// Lenient readers of the JSON reports this area builds (review, data diff, schema drift), for
// their text forms: a member that is absent or of another type reads as "", false, 0 or [],
// so that a form never fails on a report a caller has pieced together. A member itself is
// found with find_prop (node_props.h).

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"

namespace sorbel {

// The member's text, "" when it is no JSON string.
std::string report_text(const Json& object, std::string_view key);
// True only for a JSON true.
bool report_flag(const Json& object, std::string_view key);
// An unsigned JSON integer, else 0.
std::uint64_t report_count(const Json& object, std::string_view key);
// The member when it is an array, else an empty array that lives for the whole program.
const Json& report_array(const Json& object, std::string_view key);
// The member, or JSON null (which lives for the whole program) when there is none.
const Json& report_value(const Json& object, std::string_view key);

}  // namespace sorbel
