#pragma once
// A stage's private staging folder: made under a name nobody can foresee (mkdtemp, mode 0700)
// in the run's private folder (run_private_folder, engine/base/files/private_dir.h), and removed with everything in it however the stage ends.

#include <filesystem>
#include <string_view>

#include "engine/base/files/private_dir.h"
#include "engine/error.h"

namespace sorbel {

class StagingDirGuard {
 public:
  // Creates "{parent}/{prefix}-XXXXXX" (the last part random), creating `parent` when missing.
  // Error: Other "{failure_word}: {system error}" (e.g. "salesforce bulk: creating staging
  // dir").
  static Result<StagingDirGuard> create(const std::filesystem::path& parent, std::string_view prefix,
                                        std::string_view failure_word);

  StagingDirGuard(StagingDirGuard&& other) noexcept;
  StagingDirGuard& operator=(StagingDirGuard&& other) noexcept;
  StagingDirGuard(const StagingDirGuard&) = delete;
  StagingDirGuard& operator=(const StagingDirGuard&) = delete;
  // Removes the folder recursively; failures are ignored.
  ~StagingDirGuard();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit StagingDirGuard(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace sorbel
