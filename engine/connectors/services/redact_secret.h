#pragma once
// Messages that quote what a peer sent back (an error body, a client library's text) must not
// carry a credential the stage sent it, should the peer echo one.

#include <string>
#include <string_view>

namespace sorbel {

// `text` with every occurrence of `secret` replaced by "***"; unchanged when `secret` is empty.
std::string redact_secret(std::string_view text, std::string_view secret);

}  // namespace sorbel
