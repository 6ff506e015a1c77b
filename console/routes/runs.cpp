#include "console/routes/runs.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "console/server/request.h"
#include "console/server/workspace.h"
#include "engine/base/json/text.h"
#include "engine/context/workspace/deployed_pipelines.h"
#include "engine/exec/run_records/lock.h"
#include "engine/records/run_receipts.h"
#include "engine/runs/run_lock_holder.h"

namespace sorbel {

namespace {

// The request's body as the run routes read it: a body that is empty or does not parse reads
// as an empty object.
Json run_route_body(const ConsoleRequest& request) {
  auto parsed = parse_json_text(request.body);
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

// "file" when it is a string.
std::optional<std::string> run_route_file(const Json& body) {
  auto file = body.find("file");
  if (file == body.end() || !file->is_string()) return std::nullopt;
  return file->get<std::string>();
}

ConsoleRunParams run_route_params(const Json& body) {
  auto params = body.find("params");
  if (params == body.end()) return {};
  JsonValue value(*params);
  return run_params_from_request(&value);
}

std::atomic<std::uint64_t> g_async_run_sequence{0};

// The pipeline's run lock, tried again for a quarter of a second before the refusal: a run that
// has just finished can leave its lock held for a moment by a child process that another run
// forked while the lock was still open (the descriptor closes only at the child's exec), and a
// client that starts the next run as soon as the last one reads "finished" must not see 409.
Result<StoreLock> acquire_console_run_lock(const std::filesystem::path& workspace,
                                           const std::string& pipeline) {
  constexpr int kRunLockAttempts = 25;
  for (int attempt = 1;; ++attempt) {
    auto lock = acquire_pipeline_run_lock(workspace, pipeline);
    if (lock || attempt == kRunLockAttempts) return lock;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::string async_run_id(const std::string& pipeline_id,
                         std::chrono::system_clock::time_point now) {
  std::string safe = pipeline_id;
  for (char& c : safe) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!keep) c = '_';
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  return fmt::format("run-{}-{:04}{:02}{:02}T{:02}{:02}{:02}{:03}-{}", safe, utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms % 1000,
                     g_async_run_sequence.fetch_add(1));
}

// 403 when someone below admin names a pipeline that is not deployed: the launch would refuse
// it too, but the caller is told it is the role, not the request, that falls short.
std::optional<ConsoleResponse> run_route_refusal(const ConsoleServerState& state, const ConsoleIdentity& identity,
                                                 const std::filesystem::path& resolved, const std::string& file) {
  if (identity.role >= ConsoleRole::Admin || is_deployed_pipeline(state.workspace, resolved)) return std::nullopt;
  return answer_json_error("403 Forbidden", not_deployed_message(file, console_role_name(identity.role)));
}

ConsoleResponse run_pipeline_route(const ConsoleRequest& request, ConsoleServerState& state,
                                   const ConsoleIdentity& identity) {
  const Json body = run_route_body(request);
  const auto file = run_route_file(body);
  if (!file) return answer_json_error("400 Bad Request", "missing file");
  auto resolved = resolve_workspace_file(state.workspace, *file);
  if (!resolved) return answer_json_error("400 Bad Request", resolved.error().message);
  if (auto refused = run_route_refusal(state, identity, *resolved, *file)) return std::move(*refused);
  // A console run is a run like any other: while it goes on, no second run of the pipeline
  // (from here, a schedule or another process) starts beside it.
  auto lock = acquire_console_run_lock(state.workspace, console_launch_pipeline_name(*resolved));
  if (!lock) return answer_json_error("409 Conflict", lock.error().message());

  ConsoleLaunchRequest launch;
  launch.file = *file;
  launch.trigger = "manual";
  launch.params = run_route_params(body);
  launch.caller_holds_run_lock = true;
  launch.caller = identity;
  ConsoleLaunch outcome = launch_console_run(state, std::move(launch));
  if (!outcome) return answer_json_error("400 Bad Request", outcome.error());
  return answer_json(outcome->get());
}

void run_console_launch_task(ConsoleServerState& state, std::string run_id, std::string file,
                             ConsoleRunParams params, EngineContext run, StoreLock run_lock,
                             ConsoleIdentity caller) {
  std::string pipeline_id;
  {
    std::lock_guard lock(state.async_runs.mu);
    if (auto it = state.async_runs.value.find(run_id); it != state.async_runs.value.end())
      pipeline_id = it->second.pipeline_id;
  }
  std::optional<JsonValue> outcome;
  std::optional<std::string> failure;
  try {
    ConsoleLaunchRequest launch;
    launch.file = std::move(file);
    launch.trigger = "manual";
    launch.params = std::move(params);
    launch.context = std::move(run);
    launch.run_id = run_id;
    launch.caller_holds_run_lock = true;
    launch.caller = std::move(caller);
    ConsoleLaunch launched = launch_console_run(state, std::move(launch));
    if (launched) {
      outcome = std::move(*launched);
    } else {
      failure = std::move(launched).error();
    }
  } catch (...) {
    failure = fmt::format("{} failed unexpectedly", "the run");
  }
  if (failure) {
    Json error = Json::object();
    error["id"] = pipeline_id;
    error["status"] = "error";
    error["error"] = *failure;
    outcome = JsonValue(std::move(error));
  }
  // The pipeline is free before its status reads "finished", so that a client that waits for
  // the finish and starts the next run is never refused by this one.
  { StoreLock released = std::move(run_lock); }
  std::lock_guard lock(state.async_runs.mu);
  if (auto it = state.async_runs.value.find(run_id); it != state.async_runs.value.end())
    it->second.outcome = std::move(outcome);
  prune_finished_async_runs(state.async_runs.value);
}

ConsoleResponse start_async_run_route(const ConsoleRequest& request, ConsoleServerState& state,
                                      const ConsoleIdentity& identity) {
  const Json body = run_route_body(request);
  const auto file = run_route_file(body);
  if (!file) return answer_json_error("400 Bad Request", "missing file");
  ConsoleRunParams params = run_route_params(body);
  auto resolved = resolve_workspace_file(state.workspace, *file);
  if (!resolved) return answer_json_error("400 Bad Request", resolved.error().message);
  if (auto refused = run_route_refusal(state, identity, *resolved, *file)) return std::move(*refused);
  const std::string pipeline_id = console_launch_pipeline_name(*resolved);
  auto lock = acquire_console_run_lock(state.workspace, pipeline_id);
  if (!lock) return answer_json_error("409 Conflict", lock.error().message());

  const std::string run_id = async_run_id(pipeline_id, std::chrono::system_clock::now());
  EngineContext run = new_run_handle(state.duckdb_program);
  {
    std::lock_guard guard(state.async_runs.mu);
    state.async_runs.value.insert_or_assign(
        run_id, AsyncRun{pipeline_id, rfc3339_now(), clone_engine_context(run), std::nullopt});
  }
  try {
    std::thread(run_console_launch_task, std::ref(state), run_id, resolved->string(),
                std::move(params), std::move(run), std::move(*lock), identity)
        .detach();
  } catch (const std::system_error& e) {
    // The closure, and with it the run lock, went with the failed start.
    {
      std::lock_guard guard(state.async_runs.mu);
      state.async_runs.value.erase(run_id);
    }
    return answer_json_error("503 Service Unavailable",
                             fmt::format("the run could not be started: {}", e.what()));
  }
  Json answer = Json::object();
  answer["runId"] = run_id;
  answer["pipelineId"] = pipeline_id;
  answer["status"] = "queued";
  ConsoleResponse response = answer_json(answer);
  response.status = "202 Accepted";
  return response;
}

bool cancel_console_runs_and_wait(ConsoleServerState& state, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool busy = false;
    {
      std::lock_guard lock(state.async_runs.mu);
      for (auto& [id, run] : state.async_runs.value) {
        if (run.outcome) continue;
        busy = true;
        if (run.run.cancel) run.run.cancel->store(true);
      }
    }
    {
      // Scheduled, plan and other runs this server launched stop too.
      std::lock_guard lock(state.live_runs.mu);
      for (auto& [id, run] : state.live_runs.value)
        if (run.cancel) run.cancel->store(true);
    }
    {
      std::lock_guard lock(state.running_pipelines.mu);
      busy = busy || !state.running_pipelines.value.empty();
    }
    if (!busy) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

ConsoleResponse cancel_async_run_route(const ConsoleRequest& request, ConsoleServerState& state) {
  auto run_id = request.query.find("runId");
  if (run_id == request.query.end()) return answer_json_error("400 Bad Request", "missing runId");
  Json answer = Json::object();
  answer["runId"] = run_id->second;
  {
    std::lock_guard lock(state.async_runs.mu);
    auto it = state.async_runs.value.find(run_id->second);
    if (it != state.async_runs.value.end()) {
      if (it->second.run.cancel) it->second.run.cancel->store(true);
      answer["pipelineId"] = it->second.pipeline_id;
      answer["cancelling"] = !it->second.outcome.has_value();
      return answer_json(answer);
    }
  }
  // Any other run this server has under way: a schedule's, a plan's, a run started and
  // waited for.
  {
    std::lock_guard lock(state.live_runs.mu);
    auto it = state.live_runs.value.find(run_id->second);
    if (it != state.live_runs.value.end()) {
      if (it->second.cancel) it->second.cancel->store(true);
      answer["pipelineId"] = it->second.pipeline_id;
      answer["cancelling"] = true;
      return answer_json(answer);
    }
  }
  // A run another program holds the pipeline's lock for: it is asked to stop.
  for (const auto& pipeline : list_workspace_pipelines(state.workspace)) {
    auto holder = live_run_lock_holder(state.workspace, pipeline.id);
    if (!holder || holder->run_id != run_id->second) continue;
    auto asked = request_run_lock_stop(state.workspace, pipeline.id, run_id->second);
    if (!asked) return answer_json_error("500 Internal Server Error", asked.error().message());
    if (!*asked) break;
    answer["pipelineId"] = pipeline.id;
    answer["cancelling"] = true;
    return answer_json(answer);
  }
  return answer_json_error("404 Not Found", "no such run");
}

}  // namespace sorbel
