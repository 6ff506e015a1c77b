#pragma once
// The console sign-in records read from JSON text: the console role, the role mappings of the
// OIDC configuration (oidc.json) and the keys of an identity provider's JSON Web Key Set.
//
// Text readers parse with the system JSON reader and then apply the record rules: a record is
// an object (members in any order, unknown members skipped, a member given twice refused with
// "duplicate field `{}`") or an array of its members by position; the first failure ends the
// read, with a single text.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"

namespace sorbel {

// In the order of their rights: a viewer has the fewest.
enum class ConsoleRole { Viewer, Operator, Admin };

// An entry of `roleMappings` in oidc.json: a claim whose value contains a text gives a role.
struct RoleMapping {
  std::string claim;
  std::string contains;
  ConsoleRole role = ConsoleRole::Viewer;
  bool operator==(const RoleMapping&) const = default;
};

// One key of a JSON Web Key Set (RFC 7517); other members of a key are skipped.
struct Jwk {
  std::optional<std::string> kid;  // absent when missing or null
  std::optional<std::string> alg;  // absent when missing or null
  std::string kty;                 // empty when missing
  std::string n;                   // empty when missing
  std::string e;                   // empty when missing
  bool operator==(const Jwk&) const = default;
};

// "viewer", "operator" or "admin".
const char* console_role_name(ConsoleRole role);

// A role named exactly (case matters); another text fails with "unknown variant `{}`,
// expected one of `viewer`, `operator`, `admin`".
std::expected<ConsoleRole, std::string> console_role_from_name(std::string_view name);
// A JSON string naming the role, or an object whose only member is the role holding null.
std::expected<ConsoleRole, std::string> console_role_from_json(std::string_view text);
std::expected<ConsoleRole, std::string> console_role_from_value(const Json& value);

// A JSON array of role mappings; the first failing element fails the whole list.
std::expected<std::vector<RoleMapping>, std::string> role_mappings_from_json(
    std::string_view text);
std::expected<std::vector<RoleMapping>, std::string> role_mappings_from_value(const Json& value);
Json role_mappings_to_value(const std::vector<RoleMapping>& mappings);

// A JSON array of keys; the first failing key fails the whole list.
std::expected<std::vector<Jwk>, std::string> jwks_keys_from_json(std::string_view text);
std::expected<std::vector<Jwk>, std::string> jwks_keys_from_value(const Json& value);
// The key set document itself: an object whose required `keys` member is read as above.
std::expected<std::vector<Jwk>, std::string> jwk_set_from_json(std::string_view text);
// Absent `kid` and `alg` left out.
Json jwks_keys_to_value(const std::vector<Jwk>& keys);

}  // namespace sorbel
