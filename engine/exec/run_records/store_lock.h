#pragma once
// Cross-process locks of workspace stores. Stores that are read, changed and written back
// whole (run histories, backfill records, XSD contracts, ...) are serialised between the
// runner, the console, the MCP server and schedulers by an exclusive lock on a file under
// <workspace>/.sorbel/locks.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.h"

namespace sorbel {

// The held lock of one named store. Dropping the value closes the lock file, which releases
// the lock; the file itself stays on disk. Move-only.
class StoreLock {
 public:
  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&& other) noexcept;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();

  const std::string& store() const { return store_; }

  // A second descriptor of the held lock file (-1 when it cannot be made), for a writer of what
  // the file holds (who holds the lock). It shares the lock: the lock ends only once this
  // descriptor is closed too. The caller owns and closes it.
  int duplicate_descriptor() const noexcept;

 private:
  friend Result<std::optional<StoreLock>> try_open_lock_file(const std::filesystem::path&,
                                                             std::string_view);
  StoreLock(std::string store, int fd) : store_(std::move(store)), fd_(fd) {}
  void release() noexcept;

  std::string store_;
  int fd_ = -1;
};

// A file-name-safe tag of `text`: its first 48 characters with every one that is not an ASCII
// letter, digit or "-" turned into "_", then "-" and the FNV-1a 64-bit hash of the whole text
// as 16 lower-case hex digits (so long names sharing a prefix still differ).
std::string lock_name_tag(std::string_view text);

// <workspace>/.sorbel/locks/<tag of kind>/<tag of name>.lock. `kind` is a five-letter family
// word: "store" for store locks.
std::filesystem::path store_lock_path(const std::filesystem::path& workspace, std::string_view kind,
                                      std::string_view name);

// One attempt at the lock file: creates its folder, opens (never truncates) the file and takes
// an exclusive flock without waiting. Returns the lock; nullopt when another holder has it
// (another process, or another open of the file in this one); Other with the operating
// system's text when the folder or file cannot be made or opened.
Result<std::optional<StoreLock>> try_open_lock_file(const std::filesystem::path& path,
                                                    std::string_view store);

// The lock of store `name` in `workspace`, retried every 25 ms for 5 seconds. Errors (Other):
// "cannot lock {name} in this workspace: {os error}" at once when the lock file cannot be
// opened; "Timed out waiting to write {name}" when it stayed busy. Not re-entrant: a thread
// asking again for a lock it holds waits out the 5 seconds. Blocks the calling thread.
Result<StoreLock> acquire_store_lock(const std::filesystem::path& workspace, std::string_view name);

}  // namespace sorbel
