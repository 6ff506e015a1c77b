#pragma once
// The console's read routes over the workspace's orchestration records and saved state:
// schedules, plans, the asset catalog, work batches, backfills and watermarks. Each answers
// its store's own JSON form inside a small wrapping object; the gate has already admitted the
// caller. No console lock is taken: every store is replaced through a rename, so a read sees a
// record whole.

#include "console/server/request.h"
#include "console/server/response.h"
#include "console/server/state.h"

namespace sorbel {

// Most ledger lines GET /api/batch returns, newest first.
inline constexpr std::size_t kBatchRecentLines = 200;

// GET /api/schedules: the schedule view; 500 {"error"} when schedules.json cannot be read.
ConsoleResponse schedules_view(const ConsoleRequest& request, ConsoleServerState& state);
// GET /api/plans: {"plans": [...]} in file order; 500 {"error"} when plans.json cannot be read.
ConsoleResponse plans_view(const ConsoleRequest& request, ConsoleServerState& state);
// GET /api/catalog: the catalog view, or {"error"}; 200 either way.
ConsoleResponse catalog_view_route(const ConsoleRequest& request, ConsoleServerState& state);
// GET /api/batches: {"batches": [status, ...]} by batch name. Never fails.
ConsoleResponse batches_view(const ConsoleRequest& request, ConsoleServerState& state);
// GET /api/batch?id=: {"status", "recent"}; 400 without an id or when it is not a plain name.
ConsoleResponse batch_view(const ConsoleRequest& request, ConsoleServerState& state);
// GET /api/backfills[?id=]: every record newest first, or the one record; 400 for an id that
// is not a plain name, 404 with the store's text when the record cannot be read.
ConsoleResponse backfills_view(const ConsoleRequest& request, ConsoleServerState& state);
// GET /api/watermarks?file=: {"pipeline": id, "entries": [...]} by node; 400 with the text of
// pipeline_from_file_param when "file" is missing or names no pipeline file of the workspace.
ConsoleResponse watermarks_view(const ConsoleRequest& request, ConsoleServerState& state);

}  // namespace sorbel
