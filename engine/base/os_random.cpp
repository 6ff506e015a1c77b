#include "engine/base/os_random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

namespace sorbel {

std::expected<void, int> fill_os_random(std::span<unsigned char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace sorbel
