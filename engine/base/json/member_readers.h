#pragma once
// Lenient readers of one member of a JSON object, for report and test files where a member of
// the wrong shape means "nothing there" rather than an error, and the text form of one cell for
// comparing values as text. None of them fails.

#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"

namespace sorbel {

// Copies of the elements of `value`'s member `name` when it is an array, in order; an empty
// list for a missing member, a member of another type, or a `value` that is not an object.
std::vector<Json> json_member_array(const Json& value, std::string_view name);

// The string elements of `value`'s member `name` when it is an array, in order, each as its
// text; other elements are skipped. An empty list otherwise, as for json_member_array.
std::vector<std::string> json_member_strings(const Json& value, std::string_view name);

// The text of `value`'s member `name` when it is a string; the empty text for a missing member,
// a member of another type, or a `value` that is not an object.
std::string json_member_text(const Json& value, std::string_view name);

// A cell as text: absent or null gives the empty text, a string its text unchanged, anything
// else its compact JSON (true, 42, 1.5, [1,2], {"a":1}).
std::string json_cell_text(const Json* value);

}  // namespace sorbel
