#pragma once
// Connection files: <workspace>/connections/<name>.json, one JSON document per connection whose
// secret fields are stored sealed with the connection's name as the scope.

#include <filesystem>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/error.h"

namespace sorbel {

// Refuses a connection name that is not one plain file-name component: empty, "." or "..", or
// holding "/", "\" or a NUL byte. Config error "invalid connection name {}" with the name quoted
// and its control characters escaped.
Result<void> check_connection_name(std::string_view name);

// <workspace>/connections/<name>.json, after check_connection_name.
Result<std::filesystem::path> connection_file_path(const std::filesystem::path& workspace,
                                                   std::string_view name);

// The connection's JSON value as the file holds it, sealed values left sealed (no key is read).
// Errors: load_connection's before it opens sealed values (the name refusal, not found, too
// large, invalid JSON).
Result<Json> read_connection_file(const std::filesystem::path& workspace, std::string_view name);

// The connection's JSON value with every sealed value opened (scope = the name). Reads the
// workspace key only when the file holds sealed values, and never creates it. Config errors:
// "connection '{}' not found under {} ({}): there is no {}" (the file looked for), "connection '{}': invalid JSON: {}" (the parser's
// message without the text it stopped at, which may be a secret), "connection '{}' holds
// encrypted fields but {} is missing - copy the workspace key or re-enter the secrets",
// "connection '{}' could not be decrypted with the workspace key (wrong key?)", and the
// name refusal of check_connection_name.
Result<Json> load_connection(const std::filesystem::path& workspace, std::string_view name);

// Writes `connection` as <workspace>/connections/<name>.json (two-space indent), sealing every
// secret field first (seal_secret_fields, scope = the name) and creating the workspace key when
// a field needs it. The file is written in full under a temporary name (owner-only, 0600) and
// renamed over the old one, so a failure leaves the previous file as it was. Values already
// sealed are kept as they are. Config errors: the name refusal, the key's errors,
// "write connection '{}': {}".
Result<void> save_connection(const std::filesystem::path& workspace, std::string_view name,
                             const Json& connection);

}  // namespace sorbel
