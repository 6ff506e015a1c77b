#pragma once
// The branches of ctl.parallelize, each a whole pipeline run on a thread of its own.

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "engine/error.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/run_types.h"

namespace sorbel {

// Runs every branch text (a pipeline document; "${__PSNAP__}" replaced by the snapshot path
// with "/" separators) through the run entry, at most `chunk_size` at a time (0: the smaller of
// the branch count and the processor count), and returns the results in branch order.
// Errors (Query): "branch parse: {}", the failing branch's error text or "branch failed",
// "branch thread panicked". Cancelling the parent's flag cancels the branches.
//
// Returns only after every branch thread it started has ended: on a failure the branches
// still running are cancelled (through a flag of their own, so the parent run is not
// cancelled) and joined, and later chunks never start. The caller may therefore remove the
// snapshot as soon as this returns.
//
// Each branch runs on a copy of `ctx` that shares the deadline, artifacts, node outputs and held
// connections, but has a variable holder of its own seeded with the parent's variables when the
// branch starts: what a branch does to its variables is seen neither by its siblings nor by
// the parent.
Result<std::vector<RunResult>> run_parallelize(const EngineContext& ctx,
                                               const std::vector<std::string>& branches,
                                               const std::string& snapshot_path,
                                               std::size_t chunk_size);

// The body of one branch thread: parse, run, keep the result when its status is "ok";
// otherwise the run's error text or "branch failed" ("branch parse: {}" for a bad text).
std::expected<RunResult, std::string> run_parallel_branch(std::string branch, EngineContext ctx);

// The chunk size used for `requested` (0: automatic) and `branches` branches.
std::size_t parallel_chunk_size(std::size_t requested, std::size_t branches);

}  // namespace sorbel
