/*
 * Turns JSON into console roles, claim-to-role mappings and web keys, and turns the last two back
 * into JSON. Each public reader runs a private read function inside ri::guarded, which makes a
 * failure the error text of the returned std::expected. Text readers first parse with a list of
 * the member names involved, then share the record code with the value readers, so both apply the
 * same record rules. No state is kept between calls.
 */
#include "engine/records/forms/identity_forms.h"

#include "engine/doc/value_record_reader.h"

namespace sorbel {

namespace ri = records_internal;

namespace {

ConsoleRole read_role(const Json& v) {
  // The index is cast straight to the enum, so this list must stay in the order ConsoleRole
  // declares: "operator" is index 1, ConsoleRole::Operator.
  return static_cast<ConsoleRole>(ri::variant_index(v, {"viewer", "operator", "admin"}));
}

RoleMapping read_role_mapping(const Json& v) {
  ri::Fields f(v, "RoleMapping", {{"claim", true}, {"contains", true}, {"role", true}});
  RoleMapping m;
  m.claim = ri::str(f.req(0));
  m.contains = ri::str(f.req(1));
  m.role = read_role(f.req(2));
  return m;
}

Jwk read_jwk(const Json& v) {
  ri::Fields f(v, "Jwk", {{"kid"}, {"alg"}, {"kty"}, {"n"}, {"e"}});
  Jwk k;
  k.kid = f.optional(0, ri::str);
  k.alg = f.optional(1, ri::str);
  // Null is no text: only a missing member stands for empty.
  if (const Json* x = f.get(2)) k.kty = ri::str(*x);
  if (const Json* x = f.get(3)) k.n = ri::str(*x);
  if (const Json* x = f.get(4)) k.e = ri::str(*x);
  return k;
}

Json read_role_mapping_text(std::string_view text) {
  return ri::read_json_text_checked(text, {"claim", "contains", "role"});
}
Json read_jwk_text(std::string_view text) {
  // "keys" belongs to the enclosing set, so this one reader serves both a bare array and a whole
  // key set.
  return ri::read_json_text_checked(text, {"kid", "alg", "kty", "n", "e", "keys"});
}

}  // namespace

const char* console_role_name(ConsoleRole role) {
  switch (role) {
    case ConsoleRole::Viewer: return "viewer";
    case ConsoleRole::Operator: return "operator";
    case ConsoleRole::Admin: return "admin";
  }
  // Reached only by a value outside the enumerators, which then gets the role with the fewest
  // rights.
  return "viewer";
}

std::expected<ConsoleRole, std::string> console_role_from_name(std::string_view name) {
  // Wrapping the bare name as a JSON string reuses read_role; console_role_from_json instead
  // parses its text, where the name needs JSON quotes.
  return ri::guarded<ConsoleRole>([&] { return read_role(Json(std::string(name))); });
}

std::expected<ConsoleRole, std::string> console_role_from_json(std::string_view text) {
  return ri::guarded<ConsoleRole>([&] { return read_role(ri::read_json_text_checked(text, {})); });
}

std::expected<ConsoleRole, std::string> console_role_from_value(const Json& value) {
  return ri::guarded<ConsoleRole>([&] { return read_role(value); });
}

std::expected<std::vector<RoleMapping>, std::string> role_mappings_from_json(
    std::string_view text) {
  return ri::guarded<std::vector<RoleMapping>>([&] {
    return ri::list(read_role_mapping_text(text), read_role_mapping);
  });
}

std::expected<std::vector<RoleMapping>, std::string> role_mappings_from_value(const Json& value) {
  return ri::guarded<std::vector<RoleMapping>>([&] { return ri::list(value, read_role_mapping); });
}

Json role_mappings_to_value(const std::vector<RoleMapping>& mappings) {
  Json out = Json::array();
  for (const auto& m : mappings) {
    Json o = Json::object();
    o["claim"] = m.claim;
    o["contains"] = m.contains;
    o["role"] = console_role_name(m.role);
    out.push_back(std::move(o));
  }
  return out;
}

std::expected<std::vector<Jwk>, std::string> jwks_keys_from_json(std::string_view text) {
  return ri::guarded<std::vector<Jwk>>(
      [&] { return ri::list(read_jwk_text(text), read_jwk); });
}

std::expected<std::vector<Jwk>, std::string> jwks_keys_from_value(const Json& value) {
  return ri::guarded<std::vector<Jwk>>([&] { return ri::list(value, read_jwk); });
}

std::expected<std::vector<Jwk>, std::string> jwk_set_from_json(std::string_view text) {
  return ri::guarded<std::vector<Jwk>>([&] {
    Json set = read_jwk_text(text);
    ri::Fields f(set, "JwkSet", {{"keys", true}});
    return ri::list(f.req(0), read_jwk);
  });
}

Json jwks_keys_to_value(const std::vector<Jwk>& keys) {
  Json out = Json::array();
  for (const auto& k : keys) {
    Json o = Json::object();
    if (k.kid) o["kid"] = *k.kid;
    if (k.alg) o["alg"] = *k.alg;
    // Written even when empty, so a key read without `kty` comes back out with an empty text
    // there.
    o["kty"] = k.kty;
    o["n"] = k.n;
    o["e"] = k.e;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace sorbel
