#pragma once
// The console's side of the scheduler: what one firing of a schedule does (a plan step by step,
// or the pipeline under its run lock, recorded against its schedules), and the SchedulerHost
// that `serve` hands the scheduler loop, with the subscription pump and freshness passes.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "console/server/state.h"
#include "engine/orchestration/schedules/scheduler_loop.h"

namespace sorbel {

using ScheduleFiringPrint = std::function<void(std::string_view line)>;

// One firing of the schedule of pipeline `key` (its console view object; only "planId" is
// read). A non-empty planId runs that plan, each pipeline through the launcher under the
// trigger "schedule" and its own run lock, and prints the plan's summary line. Otherwise the
// pipeline of `pipelines[key]` runs under the trigger "scheduled" while this firing holds its
// run lock (a held lock: "sorbel-runner: scheduled {} already running elsewhere, skipped",
// nothing recorded); its outcome is printed and written into the pipeline's schedules, and a
// run that never started (no pipeline file, a refused launch) also goes to the alert rules.
// Every line goes to `print`. An exception inside the firing is printed, never thrown, so it
// ends only this firing. Blocks for the whole run.
void fire_schedule_task(ConsoleServerState& state, const std::string& key, const Json& schedule,
                        const ConsolePipelineMap& pipelines, const ScheduleFiringPrint& print);

// The scheduler host of a console server. Its pump pass runs the subscription pump with the
// console's launcher and keeps the pump's held outcomes for the life of the host.
class ConsoleSchedulerHost : public SchedulerHost {
 public:
  explicit ConsoleSchedulerHost(std::shared_ptr<ConsoleServerState> state);
  ~ConsoleSchedulerHost() override;

  std::filesystem::path workspace() const override;
  std::chrono::seconds tick_interval() const override;
  void record_tick(std::int64_t unix_ms) override;
  ConsolePipelineMap list_pipelines() override;
  void fire_schedule(const std::string& key, const Json& schedule, const ConsolePipelineMap& pipelines) override;
  void run_pump_pass() override;
  void run_freshness_pass() override;

 private:
  struct Pump;
  std::shared_ptr<ConsoleServerState> state_;
  std::unique_ptr<Pump> pump_;
};

// Starts the scheduler loop of `state` on a detached thread that lives as long as the process.
// False when the system refuses the thread.
bool start_console_scheduler(std::shared_ptr<ConsoleServerState> state);

}  // namespace sorbel
