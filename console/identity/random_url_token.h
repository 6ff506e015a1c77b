#pragma once
// The unguessable values of a console sign-in (state, nonce, PKCE code verifier, browser
// binding value).

#include <expected>
#include <string>

namespace sorbel {

// 32 bytes from the kernel's secure random source as 43 characters of unpadded URL-safe base64
// (A-Z, a-z, 0-9, "-", "_"). Fails only when the random source fails ("the system's random
// source failed: {reason}"); the request that needed the value must then fail, since no weaker
// value may stand in.
std::expected<std::string, std::string> random_url_token();

}  // namespace sorbel
