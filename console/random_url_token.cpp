/*
 * Makes an unguessable text token from operating system randomness, or returns an error text
 * instead of a weaker token.
 */
#include "console/random_url_token.h"

#include <array>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "engine/base/base64_text.h"
#include "engine/base/os_random.h"

namespace sorbel {

std::expected<std::string, std::string> random_url_token() {
  std::array<unsigned char, 32> bytes{};
  if (auto filled = fill_os_random(bytes); !filled)
    return std::unexpected(
        fmt::format("the system's random source failed: {}", std::strerror(filled.error())));
  // 32 bytes are 256 bits, which take 43 base64url characters before any padding.
  return encode_base64url(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace sorbel
