#include "engine/base/files/pipeline_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "engine/base/unique_fd.h"

namespace sorbel {

std::expected<std::string, std::string> read_pipeline_bytes(const std::filesystem::path& path) {
  constexpr std::string_view kNotRegular = "not a regular file";
  const std::string kTooLarge = fmt::format("larger than the {} MiB limit for a pipeline file",
                                            kMaxPipelineBytes >> 20);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPipelineBytes) return std::unexpected(kTooLarge);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return std::unexpected(std::string(std::strerror(errno)));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
  std::string out;
  char buf[65536];
  while (out.size() <= kMaxPipelineBytes) {
    std::size_t want = std::min(sizeof buf, kMaxPipelineBytes + 1 - out.size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return std::unexpected(std::string(std::strerror(errno)));
    }
  }
  // The file grew after the size check.
  if (out.size() > kMaxPipelineBytes) return std::unexpected(kTooLarge);
  return out;
}

}  // namespace sorbel
