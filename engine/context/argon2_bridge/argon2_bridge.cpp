#include "argon2_bridge.h"

#include <argon2.h>

namespace sorbel {
namespace {

bool hash_with_version(Argon2Variant variant, std::uint32_t version, std::uint32_t passes,
                       std::uint32_t memory_kib, std::uint32_t lanes, const void* secret,
                       std::size_t secret_size, const void* salt, std::size_t salt_size, void* out,
                       std::size_t out_size, std::string* error) {
  const argon2_type type = variant == Argon2Variant::D   ? Argon2_d
                           : variant == Argon2Variant::I ? Argon2_i
                                                         : Argon2_id;
  const int rc = argon2_hash(passes, memory_kib, lanes, secret, secret_size, salt, salt_size, out,
                             out_size, nullptr, 0, type,
                             static_cast<argon2_version>(version));
  if (rc == ARGON2_OK) return true;
  *error = argon2_error_message(rc);
  return false;
}

bool hash(Argon2Variant variant, std::uint32_t passes, std::uint32_t memory_kib, std::uint32_t lanes,
          const void* secret, std::size_t secret_size, const void* salt, std::size_t salt_size,
          void* out, std::size_t out_size, std::string* error) {
  return hash_with_version(variant, ARGON2_VERSION_13, passes, memory_kib, lanes, secret,
                           secret_size, salt, salt_size, out, out_size, error);
}

}  // namespace
}  // namespace sorbel

extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_argon2() {
  static const sorbel::Argon2Bridge table{&sorbel::hash, &sorbel::hash_with_version};
  return &table;
}
