#pragma once
// Messages that quote what a peer sent back (an error body, a client library's text) must not
// carry a credential the stage sent it, should the peer echo one.

#include <string>
#include <string_view>

namespace sorbel {

// `text` with `secret` replaced by "***" as mask_secret_occurrences replaces it (a short secret
// only where it stands as a value); unchanged when `secret` is empty.
std::string redact_secret(std::string_view text, std::string_view secret);

}  // namespace sorbel
