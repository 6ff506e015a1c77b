#include "engine/base/files/append_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/base/unique_fd.h"

namespace sorbel {

std::expected<void, std::string> append_line_to_file(const std::filesystem::path& path,
                                                     std::string_view line) {
  auto failed = [] { return std::unexpected(std::string(std::strerror(errno))); };
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                     0644));
  if (!fd.valid()) return failed();
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return failed();
  // A FIFO or device in the log's place would block the writer or swallow the line.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  return append_line_to_fd(fd.get(), line);
}

std::expected<void, std::string> append_line_to_fd(int fd, std::string_view line) {
  auto failed = [] { return std::unexpected(std::string(std::strerror(errno))); };
  struct stat st{};
  if (::fstat(fd, &st) != 0) return failed();
  std::string buffer;
  buffer.reserve(line.size() + 2);
  if (st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') buffer += '\n';
  }
  buffer.append(line);
  buffer += '\n';
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed();
    }
    if (n == 0) return std::unexpected(std::string(std::strerror(EIO)));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace sorbel
