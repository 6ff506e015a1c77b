#pragma once
// The run lock of a pipeline: at most one run of a pipeline under way per workspace, across
// every process. Held as an exclusive flock on <workspace>/.sorbel/locks/<tag of the name>.lock
// (lock_name_tag); the system drops it when the holder closes it or dies, so a lock file left
// by a crashed run blocks nobody, and lock files are never removed.

#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/error.h"
#include "engine/exec/run_records/store_lock.h"

namespace sorbel {

// <workspace>/.sorbel/locks/<lock_name_tag(pipeline)>.lock
std::filesystem::path run_lock_path(const std::filesystem::path& workspace,
                                    std::string_view pipeline);

// One attempt, never waiting: the held lock, or nothing when another holder (another process,
// or another attempt in this one) has it or the lock file cannot be made or opened.
std::optional<StoreLock> open_run_lock(const std::filesystem::path& workspace,
                                       std::string_view pipeline);

// open_run_lock for a run started on a user's behalf. When there is no lock: Other, "{name}
// is already running in this workspace, so this run was refused rather than started beside it.
// ..." (the runner prints it after "sorbel-runner: "). Keep the lock until the run has ended.
Result<StoreLock> acquire_pipeline_run_lock(const std::filesystem::path& workspace,
                                            std::string_view pipeline);

}  // namespace sorbel
