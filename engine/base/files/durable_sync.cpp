#include "engine/base/files/durable_sync.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/base/unique_fd.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// Files and folders synced at once: a file system commits the syncs of many files together, so
// a tree of thousands of partitions costs about as much as a few.
constexpr std::size_t kSyncThreads = 8;

std::string sync_failure(const fs::path& path, int err) {
  return fmt::format("syncing {}: {}", path.string(), std::strerror(err));
}

// Every regular file and folder at or below `path` (a folder after what it holds), links not
// followed; a device, a pipe or a socket holds no data, and a link is synced with its folder.
std::expected<void, std::string> list_tree(const fs::path& path, std::vector<fs::path>& out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(sync_failure(path, errno));
  if (S_ISREG(st.st_mode)) {
    out.push_back(path);
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return {};
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(sync_failure(path, errno));
  DIR* dir = ::fdopendir(fd.release());
  if (dir == nullptr) return std::unexpected(sync_failure(path, errno));
  std::vector<std::string> names;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names)
    if (auto listed = list_tree(path / name, out); !listed) return listed;
  out.push_back(path);
  return {};
}

// fsyncs one file or folder; EINVAL says it is of a kind that holds nothing to sync.
std::optional<std::string> sync_one(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return sync_failure(path, errno);
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return sync_failure(path, errno);
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> sync_tree(const fs::path& path) {
  std::vector<fs::path> entries;
  if (auto listed = list_tree(path, entries); !listed) return listed;
  if (entries.size() <= 1) {
    for (const fs::path& entry : entries)
      if (auto failed = sync_one(entry)) return std::unexpected(*failed);
    return {};
  }
  // Nothing names these entries until the caller's rename, which comes after every sync here:
  // their order among themselves does not matter.
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::optional<std::string> first_failure;
  auto work = [&] {
    for (std::size_t i = next++; i < entries.size(); i = next++) {
      if (auto failed = sync_one(entries[i])) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!first_failure) first_failure = std::move(failed);
      }
    }
  };
  std::vector<std::thread> threads;
  const std::size_t count = std::min(kSyncThreads, entries.size());
  for (std::size_t i = 1; i < count; ++i) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  if (first_failure) return std::unexpected(*first_failure);
  return {};
}

std::expected<void, std::string> sync_folder(const fs::path& folder) {
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || (::fsync(fd.get()) != 0 && errno != EINVAL)) return std::unexpected(sync_failure(dir, errno));
  return {};
}

std::expected<void, std::string> sync_open_folder(int folder, const fs::path& shown) {
  UniqueFd fd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || (::fsync(fd.get()) != 0 && errno != EINVAL))
    return std::unexpected(sync_failure(shown.empty() ? fs::path(".") : shown, errno));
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
