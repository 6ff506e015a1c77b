#include "engine/exec/run_records/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "engine/base/utf8.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kTagChars = 48;
constexpr auto kRetryPause = std::chrono::milliseconds(25);
constexpr auto kLockPatience = std::chrono::seconds(5);

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

StoreLock::StoreLock(StoreLock&& other) noexcept
    : store_(std::move(other.store_)), fd_(other.fd_) {
  other.fd_ = -1;
}

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
  if (this != &other) {
    release();
    store_ = std::move(other.store_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

StoreLock::~StoreLock() { release(); }

int StoreLock::duplicate_descriptor() const noexcept {
  return fd_ < 0 ? -1 : ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
}

void StoreLock::release() noexcept {
  // Closing the only descriptor of the open file drops its flock.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string lock_name_tag(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < kTagChars; ++chars) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-';
    out.push_back(keep ? static_cast<char>(c) : '_');
    // A stray byte counts as one character.
    i += std::min(std::max<std::size_t>(utf8_sequence_length(c), 1), text.size() - i);
  }
  return fmt::format("{}-{:016x}", out, fnv1a_64(text));
}

fs::path store_lock_path(const fs::path& workspace, std::string_view kind, std::string_view name) {
  return workspace / ".sorbel" / "locks" / lock_name_tag(kind) / (lock_name_tag(name) + ".lock");
}

Result<std::optional<StoreLock>> try_open_lock_file(const fs::path& path, std::string_view store) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return other_error(ec.message());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return other_error(std::strerror(errno));
  // A lock of its own open file description: another open of the same file, in this process or
  // another, cannot take it while this one holds.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<StoreLock>();
    return other_error(std::strerror(err));
  }
  return std::optional<StoreLock>(StoreLock(std::string(store), fd));
}

Result<StoreLock> acquire_store_lock(const fs::path& workspace, std::string_view name) {
  auto deadline = std::chrono::steady_clock::now() + kLockPatience;
  fs::path path = store_lock_path(workspace, "store", name);
  for (;;) {
    auto attempt = try_open_lock_file(path, name);
    if (!attempt) {
      return other_error(
          fmt::format("cannot lock {} in this workspace: {}", name, attempt.error().message()));
    }
    if (*attempt) return std::move(**attempt);
    if (std::chrono::steady_clock::now() >= deadline) {
      return other_error(fmt::format("Timed out waiting to write {}", name));
    }
    std::this_thread::sleep_for(kRetryPause);
  }
}

}  // namespace sorbel
