#pragma once
// The console's read views of runs: GET /api/runs (every pipeline's history, newest first),
// /api/log (the tail of a pipeline's run log) and /api/run/status (one run, from this server's
// asynchronous runs or the stored histories). Each reads the files anew on every request.

#include <cstddef>

#include "console/server/request.h"
#include "console/server/response.h"

namespace sorbel {

struct ConsoleServerState;

// GET /api/runs[?id=pipeline]: {"runs": [{"id", "name", "file", "at", "status", "durationMs",
// "rows", "nodeCount", "trigger", "error", "category"}]}, sorted by "at" descending (stable:
// pipelines in id order, records oldest first among equal times). Never fails: an unreadable
// history gives no rows, an id that names no pipeline the empty list.
ConsoleResponse runs_view(const ConsoleRequest& request, ConsoleServerState& state);

// The most of a run log /api/log reads: the end of a longer log, from its first whole line.
inline constexpr std::size_t kMaxRunLogViewBytes = std::size_t{16} << 20;

// GET /api/log?id=pipeline[&tail=n]: {"entries": [...], "file": log path}, the last `tail`
// (default 200) non-blank lines of the pipeline's runtime.log in file order, each parsed as
// JSON or given as {"raw": line}. Without "id": {"entries": []}. A missing or unreadable log
// gives no entries. Never fails.
ConsoleResponse log_view(const ConsoleRequest& request, ConsoleServerState& state);

// GET /api/run/status?runId=...: a run this server accepted asynchronously ("queued",
// "running" or "finished" with its outcome), else the first history record with that run id.
// 400 "missing runId"; 404 "no such run".
ConsoleResponse run_status_view(const ConsoleRequest& request, ConsoleServerState& state);

}  // namespace sorbel
