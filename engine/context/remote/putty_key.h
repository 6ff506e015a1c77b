#pragma once
// PuTTY private key files (PPK versions 2 and 3, plain or encrypted with aes256-cbc) turned into
// the OpenSSH private-key text that libssh reads, for RSA, ECDSA (nistp256/384/521) and Ed25519.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sorbel {

// True when the text starts like a PPK file ("PuTTY-User-Key-File-").
bool is_putty_private_key(std::string_view text);

// The same key as an unencrypted "OPENSSH PRIVATE KEY" text. The file's MAC is checked (with the
// passphrase when the key is encrypted), so a wrong passphrase or an altered file fails. Errors:
// "PuTTY key: {reason}" (unsupported version, cipher or key type; missing or wrong passphrase;
// malformed file).
std::expected<std::string, std::string> putty_key_to_openssh(std::string_view text,
                                                             const std::optional<std::string>& passphrase);

}  // namespace sorbel
