#pragma once
// The console routes that change schedules and plans, and the one that runs a saved plan now.
// The gate has admitted the caller (operator or above) and written the audit line.

#include "console/server/request.h"
#include "console/server/response.h"
#include "console/server/state.h"

namespace sorbel {

// POST /api/schedules: upsert_console_schedule on the body; 200 {"ok": true} or 400 with its
// text. A body that is empty or not JSON reads as {} (so: 400 "missing id").
ConsoleResponse schedule_write_route(const ConsoleRequest& request, ConsoleServerState& state);

// POST /api/plans: the body as a whole plan. 200 {"saved": id}; 400 "that is not a plan: {}"
// or the plan's problems joined by "; "; 500 with the store's error. Nothing is written on an
// error.
ConsoleResponse plan_write_route(const ConsoleRequest& request, ConsoleServerState& state);

// DELETE /api/plans: removes every plan whose id is the body's "id" (a missing or non-text id
// is the empty text); 200 {"removed": id} whether or not one had it, 500 with the store's error.
ConsoleResponse plan_remove_route(const ConsoleRequest& request, ConsoleServerState& state);

// POST /api/plans/run {"id", "params"}: runs the plan's pipelines step by step, each through
// the run launcher under the trigger "plan" (each taking its pipeline's run lock; a refused or
// cancelled run counts as failed), and answers the whole outcome when the plan is done: 200
// {"planId", "status", "steps"}; 404 "no plan with that id"; 500 with the plans file's error.
// The pipelines run on the server's word (deployed ones, their declared parameters), and each
// launch writes the audit line of the parameters for `identity`. Blocks its thread for the whole
// plan.
ConsoleResponse plan_run_route(const ConsoleRequest& request, ConsoleServerState& state,
                               const ConsoleIdentity& identity);

}  // namespace sorbel
