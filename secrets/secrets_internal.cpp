/*
 * Turns errno values into text and draws name suffixes for temporary files; neither function keeps
 * state of its own.
 */
#include "secrets/secrets_internal.h"

#include <unistd.h>

#include <cstdint>
#include <system_error>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace sorbel::secrets_internal {

std::string errno_text(int err) { return std::system_category().message(err); }

std::string random_suffix() {
  std::uint8_t raw[8];
  if (RAND_bytes(raw, sizeof raw) != 1) return fmt::format("{}", ::getpid());
  std::string out;
  // Zero padded, so the byte 0x0a adds "0a".
  for (auto b : raw) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace sorbel::secrets_internal
