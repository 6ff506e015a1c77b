/*
 * Writes a file under a temporary name in its target's folder and renames it onto the target when
 * complete. FileBeside owns both the descriptor and the name: a non-empty path_ means there is
 * still a partial file to remove, and discard, the destructor and place all keep to that. Callers
 * create, fill through write_all or the descriptor, set the mode and then place, after which the
 * descriptor is closed. copy_fd_contents is the bulk copy between two open descriptors.
 */
#include "engine/connectors/files/file_placing.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/base/files/durable_sync.h"
#include "engine/base/files/partial_file.h"

namespace sorbel {

namespace fs = std::filesystem;

std::string errno_text(int err) { return std::strerror(err); }

std::expected<FileBeside, std::string> FileBeside::create(const fs::path& target) {
  if (target.filename().empty()) return std::unexpected(std::string("the target names no file"));
  // What a killed writer of the same target left goes first, as for every partial file.
  (void)remove_dead_partial_files(target);
  int last = EEXIST;
  // Each attempt draws a new suffix. A name that is taken is worth another try; any other error
  // would come back, so it ends the loop.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto suffix = owned_partial_suffix();
    if (!suffix) return std::unexpected(suffix.error().message());
    fs::path candidate = partial_file_path(target, *suffix);
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return FileBeside(UniqueFd(fd), std::move(candidate));
    last = errno;
    if (last != EEXIST) break;
  }
  return std::unexpected(errno_text(last));
}

// The exchange guarantees an empty path in the source object. A moved-from path has no specified
// value, and a leftover one would make that object's destructor unlink the file.
FileBeside::FileBeside(FileBeside&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, fs::path())) {}

FileBeside& FileBeside::operator=(FileBeside&& other) noexcept {
  if (this != &other) {
    // The partial file held so far is removed first, since its name is about to be overwritten.
    discard();
    fd_ = std::move(other.fd_);
    path_ = std::exchange(other.path_, fs::path());
  }
  return *this;
}

FileBeside::~FileBeside() { discard(); }

std::expected<void, std::string> FileBeside::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    // write may take fewer bytes than offered, so the view shrinks by what was written and the
    // rest is tried again.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> FileBeside::set_mode(mode_t mode) {
  if (::fchmod(fd_.get(), mode) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> FileBeside::place(const fs::path& target, bool replace) {
  // The data is durable before the name points at it, and the name after.
  if ((::fsync(fd_.get()) != 0 && errno != EINVAL) || fd_.close() != 0) {
    // The text is taken before discard, whose unlink could change errno.
    std::string why = errno_text(errno);
    discard();
    return std::unexpected(why);
  }
  int rc = replace ? ::rename(path_.c_str(), target.c_str())
                   : ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && !replace && errno == EINVAL) {
    // A file system without the no-replace rename: a hard link fails just as surely on a name
    // that is taken.
    rc = ::link(path_.c_str(), target.c_str());
    // After the link both names lead to the same file, so removing the partial name completes the
    // rename.
    if (rc == 0) ::unlink(path_.c_str());
  }
  if (rc != 0) {
    std::string why = errno_text(errno);
    discard();
    return std::unexpected(why);
  }
  // Cleared before the folder is synced: the partial name no longer exists, so an error from the
  // sync is reported with the target left in place.
  path_.clear();
  if (auto named = sync_parent_folder(target); !named) return std::unexpected(named.error());
  return {};
}

void FileBeside::discard() noexcept {
  fd_.reset();
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

std::expected<std::uint64_t, std::string> copy_fd_contents(int in, int out) {
  std::uint64_t total = 0;
  bool try_range = true;
  std::vector<char> buffer;
  for (;;) {
    if (try_range) {
      // Null offsets make the kernel use and advance both descriptors' own positions, so the
      // fallback below continues where this stopped. One call asks for at most 1 GiB.
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
      if (n > 0) {
        total += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) return total;
      if (errno == EINTR) continue;
      // Filesystems or kernels without the call fall back to plain reads and writes.
      if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
        return std::unexpected(errno_text(errno));
      // The switch is permanent for this copy, and the 1 MiB buffer is allocated just when it is
      // needed.
      try_range = false;
      buffer.resize(1 << 20);
    }
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) return total;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_text(errno));
      }
      done += static_cast<std::size_t>(w);
    }
    total += static_cast<std::uint64_t>(n);
  }
}

}  // namespace sorbel
