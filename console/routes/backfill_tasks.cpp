/*
 * Runs accepted backfills on detached threads and keeps a process-wide set of the ids being worked
 * on. The expected order is claim, start, run, release: the caller claims the id,
 * `start_backfill_task` hands it to a thread, and the thread's body gives it back when it ends. If
 * no thread starts, the starter gives it back itself. One mutex guards the set.
 */
#include "console/routes/backfill_tasks.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "engine/incremental/chunk_exec.h"
#include "secrets/connection_refs.h"

namespace sorbel {
namespace {

struct BackfillWorkerClaims {
  std::mutex mu;
  std::set<std::string> running;
};

BackfillWorkerClaims& backfill_worker_claims() {
  static BackfillWorkerClaims claims;
  return claims;
}

// Releases the claim when the task ends, however it ends.
struct BackfillClaimRelease {
  std::string id;
  ~BackfillClaimRelease() { release_backfill_worker(id); }
};

}  // namespace

void run_backfill_task(const std::filesystem::path& workspace, const std::filesystem::path& duckdb_program,
                       Backfill backfill, BackfillTaskMode mode) {
  // A retry runs again what an earlier attempt may have half done, so it always forces.
  const bool force = mode.force || mode.retried;
  // Declared before the try block, so it is destroyed last: the claim is held until the failure
  // line has been printed.
  BackfillClaimRelease release{backfill.id};
  // Copied because `backfill` is moved into the run below, while the failure line still needs the
  // id.
  const std::string id = backfill.id;
  std::string failure;
  try {
    // Slices read their sources as a run of the runner does: with the workspace's saved
    // connections merged into each slice's document.
    PrepareStep connections = [workspace](PipelineDoc& doc) -> std::optional<std::string> {
      if (auto merged = resolve_connection_refs(workspace, doc); !merged) return merged.error().message();
      return std::nullopt;
    };
    SliceEventSink ignore = [](const SliceEvent&) {};
    auto ran = run_backfill_by_kind(workspace, duckdb_program, std::move(backfill), force, connections, ignore,
                                    mode.below_admin);
    if (ran) return;
    failure = ran.error();
  } catch (const std::exception& e) {
    // An exception leaving a detached thread's body would terminate the whole process, so it
    // becomes a failure text here.
    failure = fmt::format("the backfill failed unexpectedly: {}", e.what());
  } catch (...) {
    failure = "the backfill failed unexpectedly";
  }
  std::fputs(fmt::format("backfill {}: {}\n", id, failure).c_str(), stderr);
}

bool claim_backfill_worker(const std::string& id) {
  auto& claims = backfill_worker_claims();
  std::lock_guard lock(claims.mu);
  // Test and insert happen under one lock, so of two racing callers only one gets true.
  return claims.running.insert(id).second;
}

void release_backfill_worker(const std::string& id) {
  auto& claims = backfill_worker_claims();
  std::lock_guard lock(claims.mu);
  claims.running.erase(id);
}

bool backfill_worker_running(const std::string& id) {
  auto& claims = backfill_worker_claims();
  std::lock_guard lock(claims.mu);
  return claims.running.contains(id);
}

std::expected<void, std::string> start_backfill_task(const std::filesystem::path& workspace,
                                                     const std::filesystem::path& duckdb_program,
                                                     Backfill backfill, BackfillTaskMode mode) {
  const std::string id = backfill.id;
  try {
    // The lambda owns copies because the thread may outlive the caller's arguments.
    std::thread([workspace, duckdb_program, backfill = std::move(backfill), mode]() mutable {
      run_backfill_task(workspace, duckdb_program, std::move(backfill), mode);
    }).detach();
  } catch (const std::system_error& e) {
    // No thread means no `BackfillClaimRelease`, and an unreleased id would stay refused.
    release_backfill_worker(id);
    return std::unexpected(fmt::format("could not start the backfill {}: {}", id, e.what()));
  }
  return {};
}

}  // namespace sorbel
