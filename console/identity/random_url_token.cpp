/*
 * Passes a secret from random_console_secret through unchanged, or puts a fixed prefix before the
 * reason it failed.
 */
#include "console/identity/random_url_token.h"

#include <fmt/format.h>

#include "console/identity/tokens.h"

namespace sorbel {

std::expected<std::string, std::string> random_url_token() {
  auto token = random_console_secret();
  if (!token) return std::unexpected(fmt::format("the system's random source failed: {}", token.error()));
  return token;
}

}  // namespace sorbel
