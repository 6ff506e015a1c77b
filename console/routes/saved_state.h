#pragma once
// The write routes over a pipeline's saved incremental state and its partitioned backfills:
// POST /api/watermarks (set a node's watermark or DuckLake snapshot), DELETE /api/watermarks
// (clear a node's saved state) and POST /api/backfills (create, retry or cancel a backfill;
// created and retried ones run on a thread of their own). The gate has checked the roles and
// written the audit lines; the saved-state policy is applied inside the watermark functions.

#include "console/server/request.h"
#include "console/server/response.h"
#include "console/server/state.h"

namespace sorbel {

ConsoleResponse set_watermark_route(const ConsoleRequest& request, ConsoleServerState& state);
ConsoleResponse clear_watermark_route(const ConsoleRequest& request, ConsoleServerState& state);
// POST /api/backfills: create, retry or cancel a backfill; below admin only of a deployed
// pipeline (403 otherwise, as a run of it would be).
ConsoleResponse backfill_action_route(const ConsoleRequest& request, ConsoleServerState& state,
                                      const ConsoleIdentity& identity);

}  // namespace sorbel
