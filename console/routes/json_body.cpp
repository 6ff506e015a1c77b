/*
 * Turns a request body into a JSON object and reads typed members from it. The readers look a
 * member up through one shared helper and check its JSON type before converting, so a wrong type
 * gives nullopt instead of an exception.
 */
#include "console/routes/json_body.h"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"

namespace sorbel {
namespace {

// The pointer refers into `body` and must not outlive it; null stands for a missing member or a
// body that is no object.
const Json* write_body_member(const Json& body, std::string_view name) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(name);
  return it == body.end() ? nullptr : &*it;
}

}  // namespace

Json write_route_body(std::string_view body) {
  auto parsed = parse_json_text(body);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

std::optional<std::string> body_member_text(const Json& body, std::string_view name) {
  const Json* member = write_body_member(body, name);
  if (!member || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::optional<bool> body_member_bool(const Json& body, std::string_view name) {
  const Json* member = write_body_member(body, name);
  if (!member || !member->is_boolean()) return std::nullopt;
  return member->get<bool>();
}

std::optional<std::int64_t> body_member_integer(const Json& body, std::string_view name) {
  const Json* member = write_body_member(body, name);
  if (!member) return std::nullopt;
  // Tested first because is_number_integer() is also true for unsigned values: 9223372036854775808
  // is capped to 9223372036854775807 here instead of wrapping to a negative number.
  if (member->is_number_unsigned()) {
    const auto value = member->get<std::uint64_t>();
    return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(value);
  }
  if (member->is_number_integer()) return member->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> body_member_unsigned(const Json& body, std::string_view name) {
  const Json* member = write_body_member(body, name);
  if (!member) return std::nullopt;
  if (member->is_number_unsigned()) return member->get<std::uint64_t>();
  // A signed 5 passes as 5, but -1 is refused, since the cast would turn it into
  // 18446744073709551615.
  if (member->is_number_integer() && member->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(member->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace sorbel
