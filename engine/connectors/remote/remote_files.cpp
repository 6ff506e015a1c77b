#include "engine/connectors/remote/remote_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace sorbel {

std::expected<void, std::string> write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::filesystem::path spool_folder_or_temp(const std::filesystem::path& folder) {
  if (!folder.empty()) return folder;
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : temp;
}

std::expected<CreatedTemp, std::string> create_unique_temp(const std::filesystem::path& folder,
                                                           std::string_view prefix,
                                                           std::string_view suffix) {
  static std::atomic<std::uint64_t> sequence{0};
  int last_error = EEXIST;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const long long ns = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    std::filesystem::path path = folder / fmt::format("{}{}_{}_{}{}", prefix, ::getpid(), ns,
                                                      sequence.fetch_add(1), suffix);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return CreatedTemp{UniqueFd(fd), std::move(path)};
    last_error = errno;
    if (last_error != EEXIST) break;
  }
  return std::unexpected(std::string(std::strerror(last_error)));
}

std::string uri_for_message(std::string_view uri) {
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return std::string(uri);
  const std::size_t start = scheme + 3;
  std::size_t end = uri.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = uri.size();
  const std::string_view authority = uri.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(uri);
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(uri);
  return fmt::format("{}{}:***{}", uri.substr(0, start), authority.substr(0, colon),
                     uri.substr(start + at));
}

}  // namespace sorbel
