#pragma once
// How saved connections are taken from an agent without a credential crossing: literal secrets
// are refused on the way in. What is secret is the engine's one rule (is_secret_member in
// engine/doc/secret_fields.h); listings mask through mask_secret_members.

#include <optional>
#include <string>

#include "engine/base/json_value.h"

namespace sorbel::mcp {

// The key, as written, of the first member (depth first, in document order) that holds a
// literal secret: a secret field (is_secret_field) whose value is a number, or any member whose
// text is_secret_member refuses (a secret field's text that, trimmed, is not empty and does not
// begin with "${"; a text carrying a written-out credential in its own form). Nothing when
// there is none.
std::optional<std::string> find_literal_secret_field(const Json& value);

}  // namespace sorbel::mcp
