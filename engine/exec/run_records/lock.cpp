/*
 * Builds the lock file path of a pipeline and makes one attempt to lock it, with
 * acquire_pipeline_run_lock turning an empty answer from open_run_lock into the refusal text.
 */
#include "engine/exec/run_records/lock.h"

#include <fmt/format.h>

namespace sorbel {

namespace fs = std::filesystem;

fs::path run_lock_path(const fs::path& workspace, std::string_view pipeline) {
  return workspace / ".sorbel" / "locks" / (lock_name_tag(pipeline) + ".lock");
}

std::optional<StoreLock> open_run_lock(const fs::path& workspace, std::string_view pipeline) {
  auto attempt = try_open_lock_file(run_lock_path(workspace, pipeline), pipeline);
  // Busy or impossible to open: either way there is no lock, and callers only skip or refuse.
  if (!attempt || !*attempt) return std::nullopt;
  // The attempt wraps an optional, hence two stars, both checked above. Moving hands the held lock
  // to the caller, whose object then decides how long it lasts.
  return std::move(**attempt);
}

Result<StoreLock> acquire_pipeline_run_lock(const fs::path& workspace, std::string_view pipeline) {
  if (auto lock = open_run_lock(workspace, pipeline)) return std::move(*lock);
  return other_error(fmt::format(
      "{} is already running in this workspace, so this run was refused rather than started "
      "beside it. Two runs of one pipeline write the same sink and advance the same saved "
      "state. Wait for it to finish, or run it somewhere else.",
      pipeline));
}

}  // namespace sorbel
