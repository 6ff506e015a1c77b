#pragma once
// The key that protects a bundle's secrets file: Argon2id over the passphrase and the file's
// salt. The writer of single-file builds and the run's secrets loader share it.

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace sorbel {

using BundleKey = std::array<unsigned char, 32>;

// Argon2id (version 0x13), 19456 KiB of memory, 2 passes, 1 lane, no secret and no associated
// data, 32 bytes out. The passphrase is used byte for byte, the salt unchanged. The error is
// "derive bundle key: {}" with the library's message (never the passphrase).
std::expected<BundleKey, std::string> derive_bundle_key(std::string_view passphrase,
                                                        std::string_view salt);

}  // namespace sorbel
