#pragma once
// Every pipeline run the console starts goes through `launch_console_run`: it prepares the
// pipeline, records the run (receipt, history), waits for a slot of the pipeline's resource
// pool, runs it, evaluates the alert rules and returns a compact outcome. It blocks its thread
// for the whole run.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/server/state.h"
#include "engine/base/json/value.h"
#include "engine/context/run_params.h"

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
  // Who asked for the run (the run routes); none for a run the server starts on its own (a
  // schedule, a plan, a subscription), which saved it is not known. Anyone but an admin, and
  // the server on its own, runs only a deployed pipeline (deployed_pipelines.h) with the
  // parameters it declares, its targets held to the workspace (run_targets.h).
  std::optional<ConsoleIdentity> caller;
  // Who asked for a run the server still starts on its own word (a plan run from the console):
  // the run is held as one without a caller, and the audit line of its parameters names them.
  // Absent: the caller, if any.
  std::optional<ConsoleIdentity> asked_by;
};

// Resolves the file inside the workspace, refuses a pipeline that is not deployed unless an
// admin asked for it (not_deployed_message, or "{file} is not a deployed pipeline (...); the
// server runs only deployed pipelines on its own" for a run without a caller), writes the audit
// entry of the parameters (audit_run_parameters, run_audit.h) for whoever asked, prepares the pipeline (connections, secrets, parameters, placeholders), writes its receipt, waits for a pool slot ("queued" receipt when
// the pool is full), runs it, finishes the receipt, appends the history, evaluates the alert
// rules and returns the outcome. An error text means nothing ran and nothing was recorded: the
// deployment refusal, the file's resolution ("not found: {file}", "path escapes workspace", a protected file's
// refusal), "read {path}: {reason}", "parse {path}: {reason}", the connection, secret or
// parameter error, or the run lock's refusal. A run that started always returns its outcome,
// whatever its status; a run cancelled while it waits for a slot ends "cancelled" without
// running. Error texts in the outcome are masked as the run log masks them. Thread-safe;
// blocks the calling thread.
ConsoleLaunch launch_console_run(ConsoleServerState& state, ConsoleLaunchRequest request);

// The name a launch runs a file under (its history, run lock, alerts and outcome id): the file
// name without its last extension, bytes that are not UTF-8 as U+FFFD; "pipeline" when empty.
std::string console_launch_pipeline_name(const std::filesystem::path& resolved);

// launch_console_run with a new run handle, a generated run id, and the run lock taken by the
// launch; without a caller, the parameters' audit line naming `asked_by` when given.
ConsoleLaunch run_console_pipeline(ConsoleServerState& state, const std::string& file,
                                   const std::string& trigger, const ConsoleRunParams& params,
                                   const std::optional<ConsoleIdentity>& asked_by = std::nullopt);

// The "params" member of a request body (null: absent) as run parameters: only an object's
// members count, null members are dropped, strings are taken as they are, other values as their
// compact JSON text, and empty texts are dropped.
ConsoleRunParams run_params_from_request(const JsonValue* params);

// One entry per parameter, with the source "run input".
std::vector<ParamInput> run_input_entries(const ConsoleRunParams& params);

// Why a launch counts as failed: its error text, the outcome's error when its status is
// "error" or "cancelled" ("the pipeline failed" / "the run was cancelled" when it has none),
// none otherwise.
std::optional<std::string> run_outcome_error(const ConsoleLaunch& launch);

// (acceptedAt, run id) of every async run with an outcome.
std::vector<std::pair<std::string, std::string>> finished_async_runs(
    const std::map<std::string, AsyncRun>& runs);

// Drops the oldest finished entries (by acceptedAt, then run id) until at most `keep` remain;
// entries still in progress are never dropped. The caller holds the registry's lock.
void prune_finished_async_runs(std::map<std::string, AsyncRun>& runs,
                               std::size_t keep = kMaxFinishedAsyncRuns);

// Lets the alert rules see a run of `pipeline` that never started: a failed run with the error
// text and its category. Never fails; delivery problems are the alert evaluation's to print.
void alert_failed_launch(const ConsoleServerState& state, std::string_view pipeline,
                         const std::optional<std::string>& error);

}  // namespace sorbel
