#pragma once
// Every pipeline run the console starts goes through `launch_console_run`: it prepares the
// pipeline, records the run (receipt, history), waits for a slot of the pipeline's resource
// pool, runs it, evaluates the alert rules and returns a compact outcome. It blocks its thread
// for the whole run.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/console_server_state.h"
#include "engine/base/json_value.h"

namespace sorbel {

using ConsoleRunParams = std::map<std::string, std::string>;

// What a launch returns: the outcome of a started run (a JSON object {"id", "runId", "status",
// "durationMs", "error", "nodes"}), or the text of why the run never started.
using ConsoleLaunch = std::expected<JsonValue, std::string>;

struct ConsoleLaunchRequest {
  std::string file;     // relative to the workspace, or absolute
  std::string trigger;  // "manual", "plan", "schedule", "scheduled", "materialization"
  ConsoleRunParams params;
  std::optional<EngineContext> context;  // absent: a new run handle
  std::optional<std::string> run_id;     // absent: a generated one
  // The caller already holds the pipeline's run lock (the async route, a schedule firing);
  // otherwise the launch takes it and a held lock refuses the launch with the lock's text.
  bool caller_holds_run_lock = false;
};

ConsoleLaunch launch_console_run(ConsoleServerState& state, ConsoleLaunchRequest request);

// The "params" member of a request body (null: absent) as run parameters.
ConsoleRunParams run_params_from_request(const JsonValue* params);

// Why a launch counts as failed: its error text, the outcome's error when its status is
// "error" or "cancelled", none otherwise.
std::optional<std::string> run_outcome_error(const ConsoleLaunch& launch);

// (acceptedAt, run id) of every async run with an outcome.
std::vector<std::pair<std::string, std::string>> finished_async_runs(
    const std::map<std::string, AsyncRun>& runs);

}  // namespace sorbel
