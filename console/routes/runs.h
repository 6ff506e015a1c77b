#pragma once
// The console's run routes: POST /api/run runs a pipeline to its end on the request's thread,
// POST /api/run/async starts one in the background and answers at once, DELETE /api/run asks
// a background run to stop. The gate has admitted and audited the request; these check no
// role.

#include <chrono>
#include <string>

#include "console/routes/run_launcher.h"
#include "console/server/response.h"
#include "console/server/state.h"
#include "engine/exec/run_records/store_lock.h"

namespace sorbel {

struct ConsoleRequest;

// POST /api/run, body {"file": text, "params": object}. 200 with the launch's outcome
// (whatever the run's status); 400 "missing file", 400 with the file's resolution text or the
// launch's error; 409 with the run lock's text when the pipeline already runs in the workspace.
ConsoleResponse run_pipeline_route(const ConsoleRequest& request, ConsoleServerState& state,
                                   const ConsoleIdentity& identity);

// POST /api/run/async, the same body. 202 {"runId", "pipelineId", "status": "queued"} once the
// run is registered in `async_runs` and its thread started (the thread holds the pipeline's
// run lock until the run ends); 400 "missing file" or the resolution text; 409 with the run
// lock's text (nothing registered); 503 when no thread could be started.
ConsoleResponse start_async_run_route(const ConsoleRequest& request, ConsoleServerState& state,
                                      const ConsoleIdentity& identity);

// DELETE /api/run?runId=...: raises the cancel flag of a background run, or of any run this
// server has under way (`live_runs`: a schedule's, a plan's, a run started with POST
// /api/run); 200 {"runId", "pipelineId", "cancelling"} (false when a background run had
// already finished); 400 "missing runId"; 404 "no such run".
ConsoleResponse cancel_async_run_route(const ConsoleRequest& request, ConsoleServerState& state);

// The end of a stopping server: raises the cancel flag of every run still in progress (the
// background runs and every other launch), then waits, at most `limit`, until each has stored its outcome (so its history
// says "cancelled") and no pipeline of this server runs. True when all ended in time.
bool cancel_console_runs_and_wait(ConsoleServerState& state, std::chrono::milliseconds limit);

// "run-{id with every character other than an ASCII letter, digit or "-" as "_"}-{UTC time as
// %Y%m%dT%H%M%S and three digits of milliseconds}-{process-wide sequence number from 0}".
std::string async_run_id(const std::string& pipeline_id,
                         std::chrono::system_clock::time_point now);

// The body of a background run's thread: launches the run with the trigger "manual" on
// `caller`'s word, lets the run lock go, then stores the outcome in the registry entry (a launch error, or a launch that
// threw, as {"id", "status": "error", "error"}) and keeps at most 200 finished entries.
void run_console_launch_task(ConsoleServerState& state, std::string run_id, std::string file,
                             ConsoleRunParams params, EngineContext run, StoreLock run_lock,
                             ConsoleIdentity caller);

}  // namespace sorbel
