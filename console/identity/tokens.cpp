/*
 * Makes random secrets, the two kinds of token hash and the wall-clock time in seconds.
 * hash_token_hex is unsalted, so equal tokens give equal digests, while hash_account_token salts
 * each call and gives a different text every time. Failures of the random source or of Argon2 come
 * back as error text.
 */
#include "console/identity/tokens.h"

#include <array>
#include <chrono>
#include <cstring>
#include <span>

#include "console/identity/argon2_phc.h"
#include "engine/base/base64_text.h"
#include "engine/base/os_random.h"
#include "engine/base/sha256.h"

namespace sorbel {
namespace {

constexpr std::uint32_t kAccountTokenMemoryKib = 19456;
constexpr std::uint32_t kAccountTokenPasses = 2;
constexpr std::uint32_t kAccountTokenLanes = 1;
constexpr std::size_t kAccountTokenSaltBytes = 16;
constexpr std::size_t kAccountTokenHashBytes = 32;

}  // namespace

std::expected<std::string, std::string> random_console_secret() {
  std::array<unsigned char, 32> bytes{};
  if (auto filled = fill_os_random(bytes); !filled) return std::unexpected(std::strerror(filled.error()));
  // 32 bytes are 256 bits, which at 6 bits a character makes 43 characters without padding.
  return encode_base64url(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string hash_token_hex(std::string_view token) { return sha256_hex(token); }

std::expected<std::string, std::string> hash_account_token(std::string_view token) {
  std::array<unsigned char, kAccountTokenSaltBytes> salt{};
  if (auto filled = fill_os_random(salt); !filled)
    return std::unexpected("hash token: " + std::string(std::strerror(filled.error())));
  Argon2Phc phc;
  phc.variant = Argon2Variant::Id;
  // 0x13 is Argon2 version 1.3, written as 19 in the PHC text.
  phc.version = 0x13;
  phc.memory_kib = kAccountTokenMemoryKib;
  phc.passes = kAccountTokenPasses;
  phc.lanes = kAccountTokenLanes;
  phc.salt.assign(reinterpret_cast<const char*>(salt.data()), salt.size());
  phc.hash.assign(kAccountTokenHashBytes, '\0');
  std::string error;
  auto hash = argon2_raw_hash(phc, token, &error);
  if (!hash) return std::unexpected("hash token: " + error);
  phc.hash = std::move(*hash);
  // The text carries the parameters and salt beside the hash, so a checker needs no constants from
  // this file.
  return format_argon2_phc(phc);
}

std::int64_t unix_now() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // A clock set before 1970 reads as 0, so callers never see a negative time.
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

}  // namespace sorbel
