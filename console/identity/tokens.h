#pragma once
// The console's secrets and clock: random tokens, keys and session keys, their stored hashes,
// and the whole-second Unix time every record of the credential store carries.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace sorbel {

// 32 bytes of the kernel's secure random source as unpadded base64url: 43 characters. The
// error is the system's text of the failure; callers put their own words before it.
std::expected<std::string, std::string> random_console_secret();

// SHA-256 of the text's bytes as 64 lowercase hex digits: how API keys and session keys are
// stored and looked up.
std::string hash_token_hex(std::string_view token);

// The Argon2id PHC string of an account token (or the shared console token): version 19,
// m=19456, t=2, p=1, a fresh 16-byte salt, a 32-byte hash. Error "hash token: {}".
std::expected<std::string, std::string> hash_account_token(std::string_view token);

// Whole seconds since 1970-01-01 UTC by the system clock; 0 for a clock set before 1970.
std::int64_t unix_now();

}  // namespace sorbel
