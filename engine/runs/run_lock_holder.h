#pragma once
// Who holds a pipeline's run lock. The lock (a flock, engine/exec/run_records/lock.h) tells only
// that someone holds it. A run that takes it writes a note into the lock file saying which run it
// is, and clears the note before it lets go, so that a console can show a run started by any
// program (the runner, the editor, the MCP server) and ask it to stop. The note names its
// process by id and start time: a note left by a process that died, or whose id was given to
// another process since, names no live holder.
//
// Stopping goes through a file too: a stop request beside the lock file names the holder it is
// meant for, and the holder, which looks for it a few times a second, raises its run's stop
// flag when it is named. A request that names another holder (one that has ended) is dropped.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/base/unique_fd.h"
#include "engine/error.h"
#include "engine/exec/run_records/store_lock.h"

namespace sorbel {

struct RunLockHolder {
  std::string run_id;
  std::string trigger;     // "manual", "mcp", "editor", ...
  std::string started_at;  // RFC 3339, UTC
  int pid = 0;
  std::uint64_t start_ticks = 0;  // the process's start time, clock ticks since boot
};

// Announces this process as the holder of `lock`, the run lock of `pipeline` in `workspace`,
// for the run `run_id` (started now, by `trigger`), and watches for a stop request naming it,
// which raises `cancel` (may be null: nothing is watched). Whatever fails (the note cannot be
// written) leaves the run as it is: it runs, unseen by consoles. Destroying the value stops the
// watch and clears the note; destroy it before the lock (it holds a descriptor of the lock
// file, which keeps the lock held). Move-only.
class RunLockPresence {
 public:
  static RunLockPresence announce(const StoreLock& lock, const std::filesystem::path& workspace,
                                  std::string_view pipeline, std::string run_id, std::string trigger,
                                  std::shared_ptr<std::atomic<bool>> cancel);
  RunLockPresence(RunLockPresence&& other) noexcept;
  RunLockPresence& operator=(RunLockPresence&&) = delete;
  RunLockPresence(const RunLockPresence&) = delete;
  RunLockPresence& operator=(const RunLockPresence&) = delete;
  ~RunLockPresence();

 private:
  struct Watch;
  RunLockPresence() = default;
  UniqueFd note_;
  std::unique_ptr<Watch> watch_;
};

// The holder of `pipeline`'s run lock as its note says, when that note names a live process of
// this machine's boot. None when the lock file or its note is missing, unreadable or malformed,
// or its process is gone. Reads one small file; takes no lock.
std::optional<RunLockHolder> live_run_lock_holder(const std::filesystem::path& workspace,
                                                  std::string_view pipeline);

// Asks the run `run_id` of `pipeline` to stop, when it is the live holder of the run lock.
// false: no live holder has that run id (nothing was written). Errors (Other): "cannot ask
// {pipeline} to stop: {reason}" when the request cannot be written.
Result<bool> request_run_lock_stop(const std::filesystem::path& workspace, std::string_view pipeline,
                                   std::string_view run_id);

}  // namespace sorbel
