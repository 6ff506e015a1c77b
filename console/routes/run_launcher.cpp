#include "console/routes/run_launcher.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "console/routes/run_audit.h"
#include "console/server/workspace.h"
#include "engine/base/json/text.h"
#include "engine/base/files/pipeline_bytes.h"
#include "engine/base/utf8.h"
#include "engine/context/workspace/deployed_pipelines.h"
#include "engine/doc/doc_reader.h"
#include "engine/exec/error_category.h"
#include "engine/exec/masking/masking.h"
#include "engine/exec/loop/prepare_run.h"
#include "engine/exec/loop/run_entry.h"
#include "engine/exec/run_records/lock.h"
#include "engine/exec/run_status.h"
#include "engine/exec/masking/secret_masks.h"
#include "engine/incremental/managed_run.h"
#include "engine/orchestration/alerts/run_alerts.h"
#include "engine/orchestration/resource_pools.h"
#include "engine/records/run_history.h"
#include "engine/records/run_receipts.h"
#include "engine/records/run_recording.h"
#include "secrets/connection_refs.h"

namespace sorbel {

namespace {

constexpr const char* kConsoleParamSource = "run input";

// Keeps the launch's name in `running_pipelines` until the launch returns, however it returns.
class LaunchRunningMark {
 public:
  LaunchRunningMark(Locked<std::set<std::string>>& set, std::string name)
      : set_(set), name_(std::move(name)) {
    std::lock_guard lock(set_.mu);
    set_.value.insert(name_);
  }
  LaunchRunningMark(const LaunchRunningMark&) = delete;
  LaunchRunningMark& operator=(const LaunchRunningMark&) = delete;
  ~LaunchRunningMark() {
    std::lock_guard lock(set_.mu);
    set_.value.erase(name_);
  }

 private:
  Locked<std::set<std::string>>& set_;
  std::string name_;
};

// Keeps the launch in `live_runs` until it returns, however it returns.
class LaunchLiveEntry {
 public:
  LaunchLiveEntry(Locked<std::map<std::string, LiveRun>>& runs, std::string run_id, LiveRun run)
      : runs_(runs), run_id_(std::move(run_id)) {
    std::lock_guard lock(runs_.mu);
    runs_.value.insert_or_assign(run_id_, std::move(run));
  }
  LaunchLiveEntry(const LaunchLiveEntry&) = delete;
  LaunchLiveEntry& operator=(const LaunchLiveEntry&) = delete;
  ~LaunchLiveEntry() {
    std::lock_guard lock(runs_.mu);
    runs_.value.erase(run_id_);
  }
  void mark_running() {
    std::lock_guard lock(runs_.mu);
    if (auto it = runs_.value.find(run_id_); it != runs_.value.end()) it->second.running = true;
  }

 private:
  Locked<std::map<std::string, LiveRun>>& runs_;
  std::string run_id_;
};

// Gives a pool slot back on every way out of the launch.
class LaunchHeldPoolSlot {
 public:
  explicit LaunchHeldPoolSlot(PoolSlot slot) : slot_(std::move(slot)) {}
  LaunchHeldPoolSlot(const LaunchHeldPoolSlot&) = delete;
  LaunchHeldPoolSlot& operator=(const LaunchHeldPoolSlot&) = delete;
  ~LaunchHeldPoolSlot() {
    if (slot_.pool) release_pool_slot(*slot_.pool);
  }

 private:
  PoolSlot slot_;
};

// A result for a run stopped while it waited for its pool: it never reached a stage.
RunResult cancelled_in_queue_result(std::chrono::steady_clock::time_point start,
                                    const std::string& pool) {
  RunResult result = failed_run_result(
      start, fmt::format("cancelled while it waited for a free slot of resource pool {}", pool));
  result.status = RunStatus::Cancelled;
  result.category = std::string(category_word(ErrorCategory::Cancelled));
  return result;
}

Json launch_optional_text_json(const std::optional<std::string>& text,
                        const std::vector<std::pair<std::string, std::string>>& masks) {
  return text ? Json(mask_secret_text(*text, masks)) : Json(nullptr);
}

Json console_run_outcome(const std::string& pipeline, const std::string& run_id,
                         const RunResult& result,
                         const std::vector<std::pair<std::string, std::string>>& masks) {
  Json nodes = Json::array();
  for (const auto& [id, node] : result.nodes) {
    Json entry = Json::object();
    entry["id"] = id;
    entry["status"] = status_name(node.status);
    entry["rows"] = node.rows ? Json(*node.rows) : Json(nullptr);
    entry["durationMs"] = node.duration_ms ? Json(*node.duration_ms) : Json(nullptr);
    entry["error"] = launch_optional_text_json(node.error, masks);
    nodes.push_back(std::move(entry));
  }
  Json outcome = Json::object();
  outcome["id"] = pipeline;
  outcome["runId"] = run_id;
  outcome["status"] = status_name(result.status);
  outcome["durationMs"] = result.duration_ms;
  outcome["error"] = launch_optional_text_json(result.error, masks);
  outcome["nodes"] = std::move(nodes);
  return outcome;
}

// The secrets the run's texts may show, as the run log masks them: the workspace's context
// secrets and secret-named properties, then the values read from the bundle secrets, longest
// first so that a value holding another is masked whole.
std::vector<std::pair<std::string, std::string>> console_run_masks(const PreparedRun& run) {
  auto masks = secret_mask_pairs(load_repository_contexts(run.workspace, run.doc.nodes));
  masks.insert(masks.end(), run.ctx.bundle_secret_masks.begin(),
               run.ctx.bundle_secret_masks.end());
  std::stable_sort(masks.begin(), masks.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return masks;
}

}  // namespace

std::string console_launch_pipeline_name(const std::filesystem::path& resolved) {
  return pipeline_file_run_name(resolved);
}

ConsoleRunParams run_params_from_request(const JsonValue* params) {
  ConsoleRunParams out;
  if (params == nullptr || !params->get().is_object()) return out;
  for (const auto& [name, value] : params->get().items()) {
    if (value.is_null()) continue;
    std::string text = value.is_string() ? value.get<std::string>() : json_to_compact(value);
    if (text.empty()) continue;
    out[name] = std::move(text);
  }
  return out;
}

std::vector<ParamInput> run_input_entries(const ConsoleRunParams& params) {
  std::vector<ParamInput> entries;
  entries.reserve(params.size());
  for (const auto& [name, value] : params) entries.push_back({name, value, kConsoleParamSource});
  return entries;
}

ConsoleLaunch launch_console_run(ConsoleServerState& state, ConsoleLaunchRequest request) {
  // The file, its text and its document: a failure here leaves nothing behind.
  auto resolved = resolve_workspace_file(state.workspace, request.file);
  if (!resolved) return std::unexpected(resolved.error().message);
  const std::string path_text = utf8_lossy(resolved->string());
  // Read once: the bytes judged deployed are the bytes that run, whatever the file holds later.
  auto text = read_judged_pipeline(state.workspace, *resolved);
  if (!text) return std::unexpected(fmt::format("read {}: {}", path_text, text.error()));
  auto parsed = parse_pipeline_doc(strip_bom(text->bytes));
  if (!parsed) return std::unexpected(fmt::format("parse {}: {}", path_text, parsed.error()));
  const bool below_admin = !request.caller || request.caller->role < ConsoleRole::Admin;
  if (below_admin && !text->deployed) {
    if (request.caller) return std::unexpected(not_deployed_message(request.file, console_role_name(request.caller->role)));
    return std::unexpected(fmt::format(
        "{} is not a deployed pipeline (one in the pipelines folder, or deployed by an admin); the server runs only "
        "deployed pipelines on its own",
        request.file));
  }
  if (const std::optional<ConsoleIdentity>& actor = request.asked_by ? request.asked_by : request.caller)
    audit_run_parameters(state.workspace, *actor, request.file, *parsed, request.params);

  const std::string name = console_launch_pipeline_name(*resolved);
  if (auto refused = check_run_history_name(name); !refused)
    return std::unexpected(refused.error().message());
  LaunchRunningMark running(state.running_pipelines, name);

  // One run of a pipeline per workspace at a time, as for a headless run: two console runs of
  // one pipeline would write its outputs and saved positions over each other.
  std::optional<StoreLock> run_lock;
  if (!request.caller_holds_run_lock) {
    auto lock = acquire_pipeline_run_lock(state.workspace, name);
    if (!lock) return std::unexpected(lock.error().message());
    run_lock.emplace(std::move(*lock));
  }

  // From here the run can be seen and stopped from every page of the console, with a flag of
  // its own unless the caller brought one.
  const std::string run_id = request.run_id ? *request.run_id : new_run_id(name, request.trigger);
  std::shared_ptr<std::atomic<bool>> cancel;
  if (request.context && request.context->cancel) cancel = request.context->cancel;
  if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
  LaunchLiveEntry live(state.live_runs, run_id, LiveRun{name, request.trigger, rfc3339_now(), false, cancel});

  // Connections, secrets, parameters, context variables and date tokens, as a headless run
  // prepares them; the run context is made after the workspace is published, so its settings
  // see it.
  RunRequest prepare;
  prepare.pipeline = *resolved;
  prepare.workspace = state.workspace;
  prepare.duckdb = state.duckdb_program;
  prepare.name = name;
  prepare.trigger = request.trigger;
  prepare.document = std::move(*parsed);
  prepare.params = request.params;
  prepare.param_source = kConsoleParamSource;
  prepare.merge_connections = [](const std::filesystem::path& ws, PipelineDoc& doc) {
    return resolve_connection_refs(ws, doc);
  };
  prepare.secrets_env = state.workspace / "secrets.env";
  prepare.below_admin = below_admin;
  // The console's standard error is its log.
  prepare.on_note = [](const std::string& note) {
    std::fprintf(stderr, "sorbel-runner: %s\n", note.c_str());
  };
  // The stop flag is not handed to the preparation: a run stopped that early must still end as
  // a recorded "cancelled" run (the pool wait and the engine see the flag), not as a launch that
  // never happened.
  auto prepared = prepare_run(prepare);
  if (!prepared) return std::unexpected(prepared.error().message());
  PreparedRun& run = *prepared;
  EngineContext& ctx = run.ctx;
  ctx.capture_previews = false;
  // The flag the caller and the console's cancel hold is the one the run watches.
  ctx.cancel = cancel;
  set_run_id(ctx, run_id);
  const auto masks = console_run_masks(run);

  // From here on the run is recorded, whatever happens to it.
  const auto launch_start = std::chrono::steady_clock::now();
  // The receipt is written as few times as its states need: every write also prunes the
  // receipts folder, and a console runs many small pipelines. The parameters go out with the
  // next write (queued, running or finished).
  ReceiptStart known;
  known.components = collect_component_uses(state.workspace, run.doc.nodes);
  RunReceipt receipt = start_run_record(state.workspace, run_id, request.trigger, name, path_text,
                                        run.pipeline_hash, std::nullopt, std::move(known));
  receipt.parameters = run.params.parameters;
  receipt.parameterSources = run.params.parameterSources;

  RunResult result;
  std::optional<LaunchHeldPoolSlot> held_slot;
  bool queue_cancelled = false;
  if (state.pools) {
    const std::string pool = pool_name_or_default(state.pools->capacities(), run.doc.resourcePool);
    if (Pool* found = find_pool(*state.pools, pool); found && pool_free_slots(*found).first == 0) {
      receipt.state = "queued";
      receipt.status = "queued";
      receipt.resourcePool = pool;
      receipt.queueReason = "resource_pool_capacity";
      receipt.queuedAt = rfc3339_now();
      (void)write_run_receipt(state.workspace, receipt);
    }
    // A stop while the run waits ends the wait: a cancelled run never stays parked behind
    // others, and it is recorded as cancelled without having run.
    auto slot = acquire_pool_slot(*state.pools, run.doc.resourcePool, ctx.cancel.get());
    if (slot) {
      receipt.state = "running";
      receipt.status = "running";
      receipt.queueReason.reset();
      receipt.startedAt = rfc3339_now();
      receipt.queueMs = slot->queue_ms;
      (void)write_run_receipt(state.workspace, receipt);
      held_slot.emplace(std::move(*slot));
      live.mark_running();
    } else {
      queue_cancelled = true;
      result = cancelled_in_queue_result(launch_start, pool);
    }
  }
  if (!state.pools) live.mark_running();
  if (!queue_cancelled) result = run_engine_pipeline(ctx, run.doc, name);

  (void)record_finished_run(state.workspace, name, std::move(receipt), result, request.trigger);
  evaluate_run_alerts(state.workspace, name, result);
  return JsonValue(console_run_outcome(name, run_id, result, masks));
}

ConsoleLaunch run_console_pipeline(ConsoleServerState& state, const std::string& file,
                                   const std::string& trigger, const ConsoleRunParams& params,
                                   const std::optional<ConsoleIdentity>& asked_by) {
  ConsoleLaunchRequest request;
  request.file = file;
  request.trigger = trigger;
  request.params = params;
  request.asked_by = asked_by;
  return launch_console_run(state, std::move(request));
}

std::optional<std::string> run_outcome_error(const ConsoleLaunch& launch) {
  if (!launch) return launch.error();
  const Json& outcome = launch->get();
  if (!outcome.is_object()) return std::nullopt;
  auto status = outcome.find("status");
  if (status == outcome.end() || !status->is_string()) return std::nullopt;
  // A cancelled run did not do its work: whoever counts steps (a plan, a schedule) must not
  // take it for a success.
  const bool failed = *status == "error";
  const bool cancelled = *status == "cancelled";
  if (!failed && !cancelled) return std::nullopt;
  auto error = outcome.find("error");
  if (error != outcome.end() && error->is_string()) return error->get<std::string>();
  return std::string(failed ? "the pipeline failed" : "the run was cancelled");
}

std::vector<std::pair<std::string, std::string>> finished_async_runs(
    const std::map<std::string, AsyncRun>& runs) {
  std::vector<std::pair<std::string, std::string>> finished;
  for (const auto& [id, run] : runs)
    if (run.outcome) finished.emplace_back(run.accepted_at, id);
  return finished;
}

void prune_finished_async_runs(std::map<std::string, AsyncRun>& runs, std::size_t keep) {
  auto finished = finished_async_runs(runs);
  if (finished.size() <= keep) return;
  std::sort(finished.begin(), finished.end());
  for (std::size_t i = 0; i + keep < finished.size(); ++i) runs.erase(finished[i].second);
}

void alert_failed_launch(const ConsoleServerState& state, std::string_view pipeline,
                         const std::optional<std::string>& error) {
  RunResult result;
  result.status = RunStatus::Error;
  result.error = error;
  if (error) result.category = std::string(category_word(categorize_error(*error)));
  evaluate_run_alerts(state.workspace, pipeline, result);
}

}  // namespace sorbel
