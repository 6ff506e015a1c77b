/*
 * Derives the bundle key through a hash function taken from a bridge table that is looked up on
 * each call. Failure can therefore come from the lookup or from the hashing, and both reach the
 * caller under one message prefix.
 */
#include "engine/context/credentials/bundle_key.h"

#include <cstdint>

#include "engine/base/bridge_module.h"
#include "engine/context/argon2_bridge/argon2_bridge.h"

namespace sorbel {

namespace {

// All three costs enter the hash, so a file sealed under other values no longer opens.
constexpr std::uint32_t kBundleKeyMemoryKiB = 19456;
constexpr std::uint32_t kBundleKeyPasses = 2;
constexpr std::uint32_t kBundleKeyLanes = 1;

}  // namespace

std::expected<BundleKey, std::string> derive_bundle_key(std::string_view passphrase,
                                                        std::string_view salt) {
  auto argon2 = bridge_table<Argon2Bridge>("argon2");
  if (!argon2) return std::unexpected("derive bundle key: " + argon2.error().message());
  BundleKey key{};
  // Argon2id at version 0x13, the only one the library writes.
  std::string error;
  if (!(*argon2)->hash(Argon2Variant::Id, kBundleKeyPasses, kBundleKeyMemoryKiB, kBundleKeyLanes,
                       passphrase.data(), passphrase.size(), salt.data(), salt.size(), key.data(),
                       key.size(), &error)) {
    return std::unexpected("derive bundle key: " + error);
  }
  return key;
}

}  // namespace sorbel
