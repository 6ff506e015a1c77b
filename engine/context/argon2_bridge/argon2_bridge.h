#pragma once
// The Argon2 bridge: key derivation for encrypted PuTTY keys and bundle secrets files, and the
// console's account token hashes, loaded the first time a key is derived or a token hashed. Plain standard types only; no argon2 or engine type.

#include <cstddef>
#include <cstdint>
#include <string>

namespace sorbel {

enum class Argon2Variant : int { D, I, Id };

struct Argon2Bridge {
  // Argon2 version 0x13 of `secret` and `salt` into `out` (`out_size` bytes). True when done;
  // otherwise `error` holds the library's message.
  bool (*hash)(Argon2Variant variant, std::uint32_t passes, std::uint32_t memory_kib,
               std::uint32_t lanes, const void* secret, std::size_t secret_size, const void* salt,
               std::size_t salt_size, void* out, std::size_t out_size, std::string* error);
  // The same with the algorithm's version given (0x10 or 0x13), for checking a stored hash
  // against the version its PHC string names.
  bool (*hash_with_version)(Argon2Variant variant, std::uint32_t version, std::uint32_t passes,
                            std::uint32_t memory_kib, std::uint32_t lanes, const void* secret,
                            std::size_t secret_size, const void* salt, std::size_t salt_size,
                            void* out, std::size_t out_size, std::string* error);
};

}  // namespace sorbel
