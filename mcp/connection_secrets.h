#pragma once
// How saved connections are shown to and taken from an agent without a credential crossing:
// secret-named members masked on the way out, literal secrets refused on the way in. Both
// decide by member names through the engine's secret-field rule (is_secret_field_name), plus
// the credentials a connection URL can carry in its user part or its parameters.

#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json_value.h"

namespace sorbel::mcp {

// True for the members that hold a URL or connection string: the key, ASCII lower-cased, is
// "url", "uri", "endpoint", "connectionstring" or "dsn".
bool is_url_like_field_name(std::string_view key);

// A URL with its credentials hidden. The user part (between "://" and the last "@" before the
// first "/" after it) becomes "***", keeping scheme, host, port and path; then the value of
// every "name=value" parameter (after "?", "&" or ";", or at the start) whose name is
// secret-named, or is "pwd" (ODBC), "sig" (Azure SAS) or "x-amz-signature", becomes "***".
// Text without either is returned unchanged.
std::string mask_url_credentials(std::string_view url);

// True when `url` carries a credential written out: a password in its user part, or a secret
// parameter, whose value (trimmed) is neither empty nor a "${...}" placeholder.
bool url_holds_literal_secret(std::string_view url);

// Masks `value` in place, depth first: a secret-named member holding a string or a number
// becomes "***"; a URL-like member holding a string goes through mask_url_credentials; every
// other member, and every array element, is masked by the same rules. Booleans and nulls stay.
void mask_connection_secrets(Json& value);

// The key, as written, of the first member (depth first, in document order) that holds a
// literal secret: a secret-named member whose value is a number, or a string that, trimmed, is
// not empty and does not begin with "${"; or a URL-like member whose string holds a literal
// credential (url_holds_literal_secret). Nothing when there is none.
std::optional<std::string> find_literal_secret_field(const Json& value);

}  // namespace sorbel::mcp
