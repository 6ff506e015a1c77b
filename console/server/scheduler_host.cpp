/*
 * Turns a due schedule into a launched run and gives the scheduler loop its view of the console's
 * shared state. The loop calls the host; a firing passes through fire_schedule_task, which either
 * lets the plan runner call back into the launcher for each pipeline or launches one pipeline
 * itself. Both routes reduce the launcher's JSON outcome to a status and an optional error text.
 * Subscriptions reach the same launcher through the pump's adapter, whose state stays with the
 * host between passes.
 */
#include "console/server/scheduler_host.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "console/routes/run_launcher.h"
#include "console/server/workspace.h"
#include "engine/exec/run_records/lock.h"
#include "engine/exec/run_records/store_lock.h"
#include "engine/incremental/delivery_partitions.h"
#include "engine/orchestration/freshness/freshness_worker.h"
#include "engine/orchestration/schedules/plans.h"
#include "engine/orchestration/subscriptions/subscription_pump.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// Separates a launch that was refused from a run that ended badly: the first becomes the
// unexpected error, the second is an ordinary result. An outcome of
// {"status":"error","error":"disk full"} therefore returns a value with both texts filled in. A
// status that is missing or not a string reads as "?".
std::expected<PlanPipelineResult, std::string> scheduled_plan_result(const ConsoleLaunch& launch) {
  if (!launch) return std::unexpected(launch.error());
  const Json& outcome = **launch;
  PlanPipelineResult result;
  result.status = "?";
  if (outcome.is_object()) {
    if (auto s = outcome.find("status"); s != outcome.end() && s->is_string()) result.status = s->get<std::string>();
    if (auto e = outcome.find("error"); e != outcome.end() && e->is_string()) result.error = e->get<std::string>();
  }
  return result;
}

// Each early return has its own bookkeeping. A missing pipeline and a refused launch are printed,
// recorded as "error" with duration 0 and sent to the alerts, while a lock that cannot be had is
// only printed.
void fire_scheduled_pipeline(ConsoleServerState& state, const std::string& key, const ConsolePipelineMap& pipelines,
                             const ScheduleFiringPrint& print) {
  const fs::path& ws = state.workspace;
  auto pipeline = pipelines.find(key);
  if (pipeline == pipelines.end()) {
    const std::string text = missing_scheduled_pipeline_text(key);
    print(fmt::format("sorbel-runner: {}", text));
    record_schedule_run(ws, key, "error", 0, text);
    alert_failed_launch(state, key, text);
    return;
  }
  const std::string file = workspace_relative_text(ws, pipeline->second.path);
  // Held in a local until the function returns, so the lock covers the launch and also the writing
  // of its outcome into the schedules.
  std::optional<StoreLock> lock = open_run_lock(ws, key);
  if (!lock) {
    print(fmt::format("sorbel-runner: scheduled {} already running elsewhere, skipped", key));
    return;
  }
  ConsoleLaunchRequest request;
  request.file = file;
  request.trigger = "scheduled";
  // The lock taken above belongs to this firing; without this flag the launcher would try to take
  // it a second time.
  request.caller_holds_run_lock = true;
  ConsoleLaunch launch = launch_console_run(state, std::move(request));
  if (!launch) {
    print(fmt::format("sorbel-runner: scheduled {} failed: {}", key, launch.error()));
    record_schedule_run(ws, key, "error", 0, launch.error());
    alert_failed_launch(state, key, launch.error());
    return;
  }
  // Refers into `launch`, which must stay alive until the outcome has been recorded.
  const Json& outcome = **launch;
  std::string status = "?";
  std::uint64_t duration_ms = 0;
  std::optional<std::string> error;
  if (outcome.is_object()) {
    if (auto s = outcome.find("status"); s != outcome.end() && s->is_string()) status = s->get<std::string>();
    // Accepts just a non-negative whole number: 1250 is recorded as 1250, while -1 or 12.5 leaves
    // the duration at 0.
    if (auto d = outcome.find("durationMs"); d != outcome.end() && d->is_number_unsigned())
      duration_ms = d->get<std::uint64_t>();
    if (auto e = outcome.find("error"); e != outcome.end() && e->is_string()) error = e->get<std::string>();
  }
  print(fmt::format("sorbel-runner: scheduled {} -> {}", key, status));
  // A run that started and then failed is recorded here under its own status, without the alert
  // call that the two paths above make.
  record_schedule_run(ws, key, status, duration_ms, std::move(error));
}

}  // namespace

void fire_schedule_task(ConsoleServerState& state, const std::string& key, const Json& schedule,
                        const ConsolePipelineMap& pipelines, const ScheduleFiringPrint& print) {
  try {
    std::string plan_id;
    if (schedule.is_object()) {
      if (auto p = schedule.find("planId"); p != schedule.end() && p->is_string()) plan_id = p->get<std::string>();
    }
    // A schedule that is no object, lacks planId or has one that is not a string also ends up here
    // with an empty id: {"planId": 7} fires the pipeline `key`, not a plan.
    if (plan_id.empty()) {
      fire_scheduled_pipeline(state, key, pipelines, print);
      return;
    }
    print(run_scheduled_plan(state.workspace, plan_id, [&](const std::string& file) {
      return scheduled_plan_result(run_console_pipeline(state, file, "schedule", {}));
    }));
  } catch (const std::exception& e) {
    print(fmt::format("sorbel-runner: scheduled {} failed: {}", key, e.what()));
  }
}

// The pump's way into the console's launcher (outside the anonymous namespace, since the host's
// pump state holds one). The pump holds the consumer's run lock while it runs, so the launch must
// not take it again.
class ConsolePumpLauncher : public ConsoleRunLauncher {
 public:
  explicit ConsolePumpLauncher(ConsoleServerState& state) : state_(state) {}

  std::expected<Json, std::string> launch_console_run(const fs::path& pipeline_file, std::string_view trigger,
                                                      const std::map<std::string, std::string>& parameters) override {
    ConsoleLaunchRequest request;
    request.file = pipeline_file.string();
    request.trigger = std::string(trigger);
    request.params = parameters;
    request.caller_holds_run_lock = true;
    // The qualification is needed: inside this class the plain name finds the member function,
    // which hides the free one.
    ConsoleLaunch launch = sorbel::launch_console_run(state_, std::move(request));
    if (!launch) return std::unexpected(launch.error());
    return **launch;
  }

 private:
  // Not owned. The host declares its shared pointer to the state before the pump, so the pump and
  // this reference go first on destruction.
  ConsoleServerState& state_;
};

// pass_state holds a pointer to the launcher beside it, so a Pump must stay at one address; the
// host keeps it behind a unique_ptr. The launcher is declared first so that it outlives
// pass_state.
struct ConsoleSchedulerHost::Pump {
  explicit Pump(ConsoleServerState& state) : launcher(state) {
    pass_state.workspace = state.workspace;
    pass_state.launcher = &launcher;
    pass_state.partition_parameters = delivery_partition_parameters;
  }
  ConsolePumpLauncher launcher;
  SubscriptionPumpState pass_state;
  std::atomic<bool> running{false};
};

// `state` must not be null. The pump is built from state_, not from the moved-from parameter,
// which works because state_ is declared first in the class.
ConsoleSchedulerHost::ConsoleSchedulerHost(std::shared_ptr<ConsoleServerState> state)
    : state_(std::move(state)), pump_(std::make_unique<Pump>(*state_)) {}

// Defaulted here, not in the header, because destroying the unique_ptr needs the complete Pump
// type.
ConsoleSchedulerHost::~ConsoleSchedulerHost() = default;

fs::path ConsoleSchedulerHost::workspace() const { return state_->workspace; }

// The cast drops fractions and the floor of one second catches what becomes 0: 900 ms gives 1 s,
// 2700 ms gives 2 s.
std::chrono::seconds ConsoleSchedulerHost::tick_interval() const {
  return std::max(std::chrono::duration_cast<std::chrono::seconds>(state_->tick_interval), std::chrono::seconds(1));
}

void ConsoleSchedulerHost::record_tick(std::int64_t unix_ms) { state_->last_tick_ms.store(unix_ms); }

ConsolePipelineMap ConsoleSchedulerHost::list_pipelines() {
  ConsolePipelineMap out;
  for (WorkspacePipeline& p : load_workspace_pipeline_json(state_->workspace)) {
    // Copied before the id is moved into the value, since key and value are arguments of one call.
    // When two files share an id, try_emplace keeps the first in the loader's order.
    const std::string key = p.id;
    out.try_emplace(key, ConsolePipeline{std::move(p.id), std::move(p.path), std::move(p.document)});
  }
  return out;
}

void ConsoleSchedulerHost::fire_schedule(const std::string& key, const Json& schedule,
                                         const ConsolePipelineMap& pipelines) {
  fire_schedule_task(*state_, key, schedule, pipelines, [this](std::string_view line) { print(line); });
}

void ConsoleSchedulerHost::run_pump_pass() {
  // The loop keeps one pass at a time with a flag of its own; this one is the pump's.
  pump_->running.store(true);
  run_subscription_pump(pump_->running, pump_->pass_state);
}

// The worker's result is dropped, so the loop learns nothing from it.
void ConsoleSchedulerHost::run_freshness_pass() { (void)run_freshness_worker(state_->workspace); }

bool start_console_scheduler(std::shared_ptr<ConsoleServerState> state) {
  auto host = std::make_shared<ConsoleSchedulerHost>(std::move(state));
  try {
    // The thread's own copy of the pointer keeps the host, and through it the state, alive after
    // this function has returned.
    std::thread([host] { start_scheduler_loop(*host); }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace sorbel
