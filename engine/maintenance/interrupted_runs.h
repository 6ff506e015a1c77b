#pragma once
// The sweep that closes runs whose process died: receipts still "running" or "queued" whose
// process is gone (or is this process but no longer running them) become "interrupted", and
// each gets a history entry and a fresh metrics file, as after a finished run.

#include <filesystem>
#include <string>
#include <vector>

namespace sorbel {

struct InterruptedRuns {
  std::vector<std::string> runs;       // run ids marked interrupted, in the order handled
  std::vector<std::string> backfills;  // backfill ids whose slices were marked interrupted
};

// Sweeps <workspace>/runs/receipts, then the backfill records (owner reconciliation of each).
// Never fails: unreadable folders, receipts and records are passed over, and a receipt whose
// rewrite fails is left for the next sweep and not counted. Prints "sorbel: {n} run(s) were
// still marked running and are now interrupted: {ids}" and "sorbel: {n} backfill(s) had slices
// still marked running and are now interrupted: {ids}" on standard error when it changed any.
InterruptedRuns reconcile_interrupted_runs(const std::filesystem::path& workspace);

}  // namespace sorbel
