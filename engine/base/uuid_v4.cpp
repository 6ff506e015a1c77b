#include "engine/base/uuid_v4.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "engine/base/os_random.h"

namespace sorbel {

Result<std::string> new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (auto filled = fill_os_random(b); !filled)
    return other_error(fmt::format("could not read the system's random source: {}", std::strerror(filled.error())));
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

}  // namespace sorbel
