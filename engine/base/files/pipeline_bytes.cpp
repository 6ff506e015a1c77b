/*
 * Reads a whole pipeline file into memory through one shared routine, which checks type and size
 * by path, opens, checks the type again on the descriptor and then reads under the cap. Both
 * public readers hand it their own string and get the open descriptor back; one drops it at once,
 * the other uses it to learn where the file lies. Failures travel as reason text, and the
 * process-wide observer is told only after a read has fully succeeded.
 */
#include "engine/base/files/pipeline_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "engine/base/unique_fd.h"

namespace sorbel {

namespace {

// Built on first use and shared by the setter and both readers; no lock guards it.
std::function<void(const std::filesystem::path&)>& pipeline_read_observer() {
  static std::function<void(const std::filesystem::path&)> observer;
  return observer;
}

// Reads the file into `out` and returns its open descriptor, or the reason it was not read.
std::expected<UniqueFd, std::string> read_regular_file(const std::filesystem::path& path, std::string& out) {
  constexpr std::string_view kNotRegular = "not a regular file";
  const std::string kTooLarge = fmt::format("larger than the {} MiB limit for a pipeline file",
                                            kMaxPipelineBytes >> 20);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPipelineBytes) return std::unexpected(kTooLarge);
  // O_NOCTTY keeps a terminal swapped in after the stat from becoming the controlling terminal.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return std::unexpected(std::string(std::strerror(errno)));
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
  // Room for the whole file and a byte more, so that reading it never grows the text.
  out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char buf[65536];
  while (out.size() <= kMaxPipelineBytes) {
    // The byte beyond the cap tells a file of exactly 67108864 bytes, which is accepted, from a
    // longer one: with the cap reached, want is 1. It is never 0, so a read of 0 means end of
    // file.
    std::size_t want = std::min(sizeof buf, kMaxPipelineBytes + 1 - out.size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // EINTR does not end here: the loop reads again and keeps what it has.
      return std::unexpected(std::string(std::strerror(errno)));
    }
  }
  // The file grew after the size check.
  if (out.size() > kMaxPipelineBytes) return std::unexpected(kTooLarge);
  return fd;
}

// Where the open file lies: the kernel's own name for the descriptor; failing that, the path's
// canonical form when it still names the same file.
std::optional<std::filesystem::path> opened_file_path(int fd, const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path named = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  if (!ec && named.is_absolute()) return named;
  const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
  struct stat opened{}, now{};
  if (ec || ::fstat(fd, &opened) != 0 || ::stat(canonical.c_str(), &now) != 0) return std::nullopt;
  // Device and inode together identify a file; another pair means the path now leads elsewhere.
  if (opened.st_dev != now.st_dev || opened.st_ino != now.st_ino) return std::nullopt;
  return canonical;
}

void tell_pipeline_read_observer(const std::filesystem::path& path) {
  if (const auto& observer = pipeline_read_observer()) observer(path);
}

}  // namespace

std::expected<std::string, std::string> read_pipeline_bytes(const std::filesystem::path& path) {
  std::string out;
  // The descriptor's owner lives only for this if statement, so it is gone before the observer
  // runs.
  if (auto fd = read_regular_file(path, out); !fd) return std::unexpected(std::move(fd.error()));
  tell_pipeline_read_observer(path);
  return out;
}

std::expected<PipelineFileBytes, std::string> read_pipeline_bytes_at(const std::filesystem::path& path) {
  PipelineFileBytes read;
  auto fd = read_regular_file(path, read.bytes);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto opened = opened_file_path(fd->get(), path);
  if (!opened) return std::unexpected(std::string("the file was replaced while it was read"));
  read.opened = std::move(*opened);
  tell_pipeline_read_observer(path);
  return read;
}

void set_pipeline_read_observer(std::function<void(const std::filesystem::path&)> observer) {
  pipeline_read_observer() = std::move(observer);
}

}  // namespace sorbel
