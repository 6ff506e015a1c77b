#include "engine/base/files/durable_sync.h"

#include <dirent.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/base/unique_fd.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> sync_failed(const fs::path& path) {
  return std::unexpected(fmt::format("syncing {}: {}", path.string(), std::strerror(errno)));
}

// fsyncs the open entry `fd` (at `path`, for messages) and, for a folder, what is below it.
std::expected<void, std::string> sync_open_entry(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sync_failed(path);
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (dir == nullptr) return sync_failed(path);
    ::rewinddir(dir);
    std::vector<std::string> names;
    while (const struct dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
      struct stat child {};
      if (::fstatat(fd, name.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0) return sync_failed(path / name);
      // A link is synced with the folder that names it; a device, a pipe or a socket holds no data.
      if (!S_ISDIR(child.st_mode) && !S_ISREG(child.st_mode)) continue;
      UniqueFd child_fd(::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (!child_fd.valid()) return sync_failed(path / name);
      if (auto synced = sync_open_entry(child_fd.get(), path / name); !synced) return synced;
    }
  } else if (!S_ISREG(st.st_mode)) {
    return {};
  }
  if (::fsync(fd) != 0 && errno != EINVAL) return sync_failed(path);
  return {};
}

}  // namespace

std::expected<void, std::string> sync_tree(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    // A symbolic link holds no data of its own: its folder's sync makes it durable.
    struct stat st {};
    if (errno == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return {};
    return sync_failed(path);
  }
  return sync_open_entry(fd.get(), path);
}

std::expected<void, std::string> sync_folder(const fs::path& folder) {
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || (::fsync(fd.get()) != 0 && errno != EINVAL)) return sync_failed(dir);
  return {};
}

std::expected<void, std::string> sync_parent_folder(const fs::path& path) {
  return sync_folder(path.parent_path());
}

std::expected<void, std::string> rename_synced(const fs::path& from, const fs::path& to) {
  if (auto synced = sync_tree(from); !synced) return synced;
  if (::rename(from.c_str(), to.c_str()) != 0)
    return std::unexpected(fmt::format("renaming {} to {}: {}", from.string(), to.string(), std::strerror(errno)));
  if (auto named = sync_parent_folder(to); !named) return named;
  if (from.parent_path() != to.parent_path()) return sync_parent_folder(from);
  return {};
}

}  // namespace sorbel
