#pragma once
// The one rule of what a configuration member holds in secret: sealing at rest, masking in
// listings, the MCP tools, the console, validation output and run messages all ask it.

#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"

namespace sorbel {

// True when a member named `name` holds a secret by its name: a field key the component
// catalog marks "secret": true for any component, or a name is_secret_name accepts. The keys
// "url" and "uri", which some components mark secret but which name an address everywhere
// else, are left to the value's form (is_secret_member).
bool is_secret_field(std::string_view name);

// True when the member (`name`, `value`) must not be shown or stored in clear: a secret field
// holding a non-empty text that is not a "${...}" placeholder, or any text that carries a
// credential in its own form (holds_credential: URL user information, credential query
// parameters, libpq "password=", ODBC "PWD=").
bool is_secret_member(std::string_view name, std::string_view value);

// `value` masked in place, depth first, for a listing or an answer: a secret field holding a
// text or a number becomes "***", any other text goes through mask_credentials, and objects
// and arrays are masked by the same rules. Booleans and nulls stay.
void mask_secret_members(Json& value);

// The name of the first member (depth first) that holds a mask mask_secret_members writes where
// a secret stood: a text that is "***" (blanks aside), or "***" where a credential stands in a
// value's own form ("password=***", "postgres://***@host", "Bearer ***"). Writing such a
// document back would replace the secret with the mask. None when there is no such member.
std::optional<std::string> masked_secret_member(const Json& value);

// The key, as written, of the first member (depth first, in document order) that holds a
// literal secret: a secret field whose value is a number, or any member whose text
// is_secret_member takes for a secret. None when there is none.
std::optional<std::string> literal_secret_member(const Json& value);

}  // namespace sorbel
