#pragma once
// The write routes over workspace files: POST /api/catalog (rebuild the asset catalog),
// POST /api/batch/redrive (work a batch's unfinished items again) and POST /api/deploy (write a
// pipeline document, optionally with a disabled schedule). The gate has checked the roles and
// written the audit lines.

#include "console/server/request.h"
#include "console/server/response.h"
#include "console/server/state.h"

namespace sorbel {

ConsoleResponse rebuild_catalog_route(const ConsoleRequest& request, ConsoleServerState& state);
ConsoleResponse redrive_batch_route(const ConsoleRequest& request, ConsoleServerState& state);
ConsoleResponse deploy_pipeline_route(const ConsoleRequest& request, ConsoleServerState& state);

}  // namespace sorbel
