#pragma once
// The background work of a backfill the console created or retried: one detached thread per
// accepted request runs the backfill's slices (each a managed run) and reports only through the
// backfill file and, on failure, one line on standard error. While such a thread runs, this
// process holds the backfill's worker claim, so a second retry of the same backfill is refused
// instead of running its slices twice.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/records/forms/operational_forms.h"

namespace sorbel {

// Claims the worker slot of backfill `id` in this process: false when a worker of this process
// already runs it. Thread-safe. The claim is process-wide on purpose: two console states (or a
// console and its tests) in one process still share the backfill files.
bool claim_backfill_worker(const std::string& id);
// Gives the claim back; a claim that is not held is no error.
void release_backfill_worker(const std::string& id);
// Whether a worker of this process holds the claim of `id`.
bool backfill_worker_running(const std::string& id);

// How a backfill the console accepted runs: `force` as the create request asked (a retry always
// forces); `below_admin` when someone below admin asked for it, so that every slice runs as a
// run started below admin (run_backfill_by_kind).
struct BackfillTaskMode {
  bool force = false;
  bool retried = false;
  bool below_admin = false;
};

// The thread body. It runs the backfill with run_backfill_by_kind (every slice's document gets
// the workspace's saved connections merged in, slice events are ignored), prints "backfill
// {id}: {error}" on standard error when that fails, and releases the worker claim of the
// backfill's id at its end. Never throws.
void run_backfill_task(const std::filesystem::path& workspace, const std::filesystem::path& duckdb_program,
                       Backfill backfill, BackfillTaskMode mode);

// Starts the task on a new detached thread, which takes over the worker claim the caller made
// for the backfill's id. When no thread can be started the claim is released and the error text
// is returned.
std::expected<void, std::string> start_backfill_task(const std::filesystem::path& workspace,
                                                     const std::filesystem::path& duckdb_program,
                                                     Backfill backfill, BackfillTaskMode mode);

}  // namespace sorbel
