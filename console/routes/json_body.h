#pragma once
// How the console's write routes read their JSON body: a body that is empty or does not parse
// reads as an empty object, and a member counts as given only when it has the JSON type the
// route expects (a number with a fraction is no integer).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"

namespace sorbel {

// The body as a JSON object; anything else (empty, not JSON, an array, ...) is {}.
Json write_route_body(std::string_view body);

std::optional<std::string> body_member_text(const Json& body, std::string_view name);
std::optional<bool> body_member_bool(const Json& body, std::string_view name);
// An integer member (a fraction such as 1.5 counts as absent), whatever its sign.
std::optional<std::int64_t> body_member_integer(const Json& body, std::string_view name);
// An integer member of 0 or more; a negative or fractional number counts as absent.
std::optional<std::uint64_t> body_member_unsigned(const Json& body, std::string_view name);

}  // namespace sorbel
