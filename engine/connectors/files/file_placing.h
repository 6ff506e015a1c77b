#pragma once
// Files written beside their target under an unpredictable name and renamed onto it only when
// complete, so that a reader never meets half a file, a failure never truncates what was there,
// and nobody can plant a file or a symbolic link under the name in advance.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/base/unique_fd.h"
#include "engine/error.h"

namespace sorbel {

// One file being written beside its target: created with O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600,
// under ".<target name>.sorbel-partial-<pid>-<random>", after the partial files a gone writer
// left beside the same target are removed (remove_dead_partial_files). Removed when dropped
// unless placed. Move-only.
class FileBeside {
 public:
  // Errors (Query, text only, no prefix): the system's reason, for the caller to wrap.
  static std::expected<FileBeside, std::string> create(const std::filesystem::path& target);

  FileBeside(FileBeside&& other) noexcept;
  FileBeside& operator=(FileBeside&& other) noexcept;
  FileBeside(const FileBeside&) = delete;
  FileBeside& operator=(const FileBeside&) = delete;
  ~FileBeside();

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

  // Writes all of `bytes`; the system's reason on failure.
  std::expected<void, std::string> write_all(std::string_view bytes);
  // Sets the file's permission bits (the umask does not apply).
  std::expected<void, std::string> set_mode(mode_t mode);
  // Syncs and closes the file (a late write error shows here), renames it onto `target` and syncs
  // the target's folder. With
  // `replace` off an existing target is left alone and the call fails with EEXIST's reason.
  // On failure the partial file is removed.
  std::expected<void, std::string> place(const std::filesystem::path& target, bool replace);
  // Removes the partial file now.
  void discard() noexcept;

 private:
  FileBeside(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;  // empty once placed or discarded
};

// Copies everything readable from `in` (at its current offset) to `out`; the number of bytes,
// or the system's reason. Uses copy_file_range where the kernel allows it.
std::expected<std::uint64_t, std::string> copy_fd_contents(int in, int out);

// The text of an errno value.
std::string errno_text(int err);

}  // namespace sorbel
