#pragma once
// secrets.enc of a single-file artifact: Base64 of "SRB2", a 16-byte salt, a 12-byte nonce and
// the AES-256-GCM ciphertext with its tag, under derive_bundle_key(passphrase, salt).

#include <expected>
#include <string>
#include <string_view>

namespace sorbel {

inline constexpr std::string_view kBundleSecretsMagic = "SRB2";

// The file's text for `plaintext`, with a fresh salt and nonce from the system's secure random
// source (so two calls never give the same text). Errors: "salt: {}", "nonce: {}",
// "derive bundle key: {}", "cipher init: {}", "encrypt: {}"; none carries the passphrase.
std::expected<std::string, std::string> encrypt_bundle_secrets(std::string_view plaintext,
                                                               std::string_view passphrase);

}  // namespace sorbel
