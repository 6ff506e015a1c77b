#pragma once
// Sealed values: secrets stored as "enc:v2:<base64 of nonce, ciphertext, tag>", encrypted with
// AES-256-GCM under the workspace key and bound to their place (scope and field name) by the
// associated data, so that a sealed value copied elsewhere no longer opens.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/doc/secret_fields.h"
#include "engine/error.h"
#include "secrets/workspace_key.h"

namespace sorbel {

// The scope's bytes, the unit separator 0x1F, then the field name's bytes.
std::vector<std::uint8_t> sealed_field_aad(std::string_view scope, std::string_view field);

// True when `text` begins with "enc:v1:" or "enc:v2:".
bool is_sealed(std::string_view text);

// Seals `plaintext` under a fresh random nonce; the result begins "enc:v2:". Config errors:
// "nonce rng: {}", "encrypt: {}".
Result<std::string> seal_value(const WorkspaceKey& key, std::span<const std::uint8_t> aad,
                               std::string_view plaintext);

// Opens an "enc:v2:" value (authenticated with `aad`) or a legacy "enc:v1:" value (no
// associated data). Config errors: "not an encrypted value", "base64: {}", "ciphertext too
// short", "decrypt: this value was not sealed for this field, so it cannot be moved between
// fields or between connections", "decrypt: {}" (v1), "utf8: {}". No message carries any part of
// the plaintext.
Result<std::string> open_sealed_value(const WorkspaceKey& key, std::span<const std::uint8_t> aad,
                                      std::string_view sealed);

enum class SealDirection { Seal, Open };

// Walks `value` depth first in document order and, for every object member holding a string:
// Seal: seals it when the member name passes is_secret_field_name and the string is not empty,
// not already sealed and not a "${...}" placeholder; the first failure ends the walk (members
// sealed before it stay sealed). Open: opens every sealed string whatever the member's name; a
// string that does not open stays as it is (find it with contains_sealed_value). Strings that
// stand directly in arrays, and non-string values under secret names, are left alone. The
// associated data is sealed_field_aad(scope, member name). Member order never changes.
Result<void> seal_secret_fields(Json& value, const WorkspaceKey& key, std::string_view scope,
                                SealDirection direction);

// True when seal_secret_fields in the seal direction would seal at least one member.
bool has_fields_to_seal(const Json& value);

// True when any string anywhere in `value` (members, array elements, the value itself) is sealed.
bool contains_sealed_value(const Json& value);

}  // namespace sorbel
