#pragma once
// GET /metrics: the Prometheus text document (format 0.0.4) of the console. The workspace's
// run histories come first, then gauges of this process: run slots, running pipelines, tracked
// async runs, scheduler liveness and each resource pool's slots. Every family is a gauge.

#include <cstdint>
#include <string>

#include "console/server/request.h"
#include "console/server/response.h"
#include "console/server/state.h"

namespace sorbel {

// The process gauges at `now_ms` (Unix milliseconds): sorbel_runs_in_flight,
// sorbel_pipelines_running, sorbel_run_permits_total, sorbel_run_permits_free,
// sorbel_runs_tracked, sorbel_scheduler_seconds_since_tick, then sorbel_pool_permits_total and
// sorbel_pool_permits_free with one line per pool, pools by name. Each lock is taken alone and
// only for one read, so the gauges are not one snapshot.
std::string render_console_gauges(ConsoleServerState& state, std::int64_t now_ms);

// The whole document: the run-history part (left out silently when it cannot be built, e.g.
// without a runs folder) followed by the process gauges.
std::string render_console_metrics(ConsoleServerState& state, std::int64_t now_ms);

// "200 OK", "text/plain; version=0.0.4; charset=utf-8", the document at the current time.
ConsoleResponse metrics_view(const ConsoleRequest& request, ConsoleServerState& state);

}  // namespace sorbel
