/*
 * Stretches a passphrase and a salt into a fixed-size key with one direct call to the Argon2
 * library. The three cost constants shape the result as much as the inputs do, so changing any of
 * them gives another key for the same passphrase.
 */
#include "engine/context/bundle_key.h"

#include <argon2.h>

#include <cstdint>

namespace sorbel {

namespace {

constexpr std::uint32_t kBundleKeyMemoryKiB = 19456;
constexpr std::uint32_t kBundleKeyPasses = 2;
constexpr std::uint32_t kBundleKeyLanes = 1;

}  // namespace

std::expected<BundleKey, std::string> derive_bundle_key(std::string_view passphrase,
                                                        std::string_view salt) {
  BundleKey key{};
  // argon2id_hash_raw is pinned to version 0x13, the only one the library writes.
  int rc = argon2id_hash_raw(kBundleKeyPasses, kBundleKeyMemoryKiB, kBundleKeyLanes,
                             passphrase.data(), passphrase.size(), salt.data(), salt.size(),
                             key.data(), key.size());
  if (rc != ARGON2_OK) return std::unexpected(std::string("derive bundle key: ") + argon2_error_message(rc));
  return key;
}

}  // namespace sorbel
