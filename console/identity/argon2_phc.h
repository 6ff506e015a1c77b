#pragma once
// Argon2 hashes in the PHC string form ("$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>"), as the
// console keeps account tokens: reading such a string, writing one, and checking a token
// against one in constant time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/context/argon2_bridge/argon2_bridge.h"

namespace sorbel {

struct Argon2Phc {
  Argon2Variant variant = Argon2Variant::Id;
  std::uint32_t version = 0x13;  // 0x10 or 0x13
  std::uint32_t memory_kib = 0;
  std::uint32_t passes = 0;
  std::uint32_t lanes = 0;
  std::string salt;  // raw bytes
  std::string hash;  // raw bytes
};

// Reads "$argon2{d,i,id}[$v=16|19]$m=M,t=T,p=P$SALT$HASH" with SALT and HASH in unpadded
// standard base64. A missing "v=" means version 19 (0x13). Costs are held to bounds a stored
// hash may name without turning one verification into a denial of service (memory up to
// 1 GiB, up to 64 passes and 64 lanes, salts of 8 to 64 bytes, hashes of 4 to 64 bytes); a
// string outside them, or of another shape, gives nothing.
std::optional<Argon2Phc> parse_argon2_phc(std::string_view text);

// The PHC string of `phc`, always with its "v=" member.
std::string format_argon2_phc(const Argon2Phc& phc);

// Hashes `secret` with the variant, version and costs of `phc`'s parameters and `phc.salt`,
// into as many bytes as `phc.hash` holds. The error is the Argon2 library's message, or why
// the Argon2 module could not be loaded.
std::optional<std::string> argon2_raw_hash(const Argon2Phc& phc, std::string_view secret,
                                           std::string* error);

// Whether `secret` hashes to the stored PHC string `stored`, compared in constant time. A
// string that does not read, or a hashing failure, is no match.
bool argon2_phc_matches(std::string_view secret, std::string_view stored);

}  // namespace sorbel
