#pragma once
// A file written under a hidden, unpredictable name beside its target and renamed onto the
// target once the write is proven, so that a reader of the target never sees half a file and
// nobody can plant a file or a symbolic link under the name in advance.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "engine/error.h"

namespace sorbel {

// What follows the target's file name in a partial file's name, before the random part.
inline constexpr std::string_view kPartialFileMarker = ".sorbel-partial-";
// Random characters at the end of a partial file's name.
inline constexpr std::size_t kPartialSuffixLength = 12;

// `length` characters drawn from [A-Za-z0-9] by getrandom. Error (Other) when the system's
// random source cannot be read.
Result<std::string> random_name_suffix(std::size_t length);

// ".<target file name>.sorbel-partial-<suffix>" in the target's folder: hidden, and never
// matched by a pattern on the target's extension. The target's name is shortened (at a UTF-8
// boundary) when the whole would pass 255 bytes. `suffix` is at most a few dozen bytes.
std::filesystem::path partial_file_path(const std::filesystem::path& target, std::string_view suffix);

// One partial file, owned: removed when the owner goes, unless it was published or released.
// Move-only; not thread-safe.
class PartialFile {
 public:
  // Gives the random part of a name; a test hands in its own.
  using SuffixSource = std::function<Result<std::string>()>;

  // Creates an empty partial file beside `target` with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0666
  // (the umask applies, as to any file the user writes). A name already taken, by a file or a
  // symbolic link, is never opened: another random name is tried, up to 8 names in all.
  // Errors (Other): "could not create a partial file beside {target}: {reason}".
  static Result<PartialFile> create(const std::filesystem::path& target);
  static Result<PartialFile> create(const std::filesystem::path& target, const SuffixSource& suffix);

  PartialFile(PartialFile&& other) noexcept;
  PartialFile& operator=(PartialFile&& other) noexcept;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile();

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& target() const { return target_; }

  // Renames the partial file onto the target, replacing it; afterwards nothing is owned.
  // Error (Query): "publishing {target} from {partial}: {reason}" (the partial is then removed).
  Result<void> publish();
  // Removes the partial file now (a missing one is no error); afterwards nothing is owned.
  void discard() noexcept;

 private:
  PartialFile(std::filesystem::path path, std::filesystem::path target)
      : path_(std::move(path)), target_(std::move(target)) {}

  std::filesystem::path path_;  // empty once published, discarded or moved from
  std::filesystem::path target_;
};

}  // namespace sorbel
