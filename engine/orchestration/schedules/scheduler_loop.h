#pragma once
// The management console's scheduler: one thread that, every tick, starts the subscription
// pump and the freshness check on threads of their own, rereads the schedules, fires interval
// schedules whose interval has passed and cron schedules whose occurrence is due, and catches
// up cron occurrences missed while the console was down, recording its cron decisions in the
// occurrence log. One schedule never has two firings at once.
//
// The console itself (running a pipeline or plan, listing pipeline files, its state) comes in
// through SchedulerHost, so the loop runs in tests with a fake console, an injected clock and,
// if wanted, threads that run at once on the caller's.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/orchestration/schedules/occurrence_log.h"
#include "engine/orchestration/schedules/schedule_times.h"

namespace sorbel {

// One pipeline file of the workspace: its id (file name without its last extension), path and
// document.
struct ConsolePipeline {
  std::string id;
  std::filesystem::path path;
  JsonValue document;
};
using ConsolePipelineMap = std::map<std::string, ConsolePipeline>;

// Schedule key (the schedule's pipeline_id) and its console object, in file order.
using ConsoleScheduleMap = std::vector<std::pair<std::string, JsonValue>>;

// The cron and interval schedules of schedules.json, the first of each pipeline in file order,
// each as {"id", "enabled", "intervalSeconds", "intervalMinutes", "cron", "planId", "timezone",
// "exclude", "misfire", "catchup"}. Error: load_schedules' text.
std::expected<ConsoleScheduleMap, std::string> load_console_schedules(const std::filesystem::path& workspace);

// The keys of the schedules whose firing or catch-up is in progress. Thread-safe.
class RunningSchedules {
 public:
  // False when the key is already there.
  bool try_add(const std::string& key);
  void remove(const std::string& key);
  bool contains(const std::string& key) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> keys_;
};

// What the loop needs of the console. It must outlive the loop and every firing it starts.
class SchedulerHost {
 public:
  virtual ~SchedulerHost() = default;

  virtual std::filesystem::path workspace() const = 0;
  // At least one second.
  virtual std::chrono::seconds tick_interval() const = 0;
  // The last-tick time, Unix milliseconds, that the readiness probe reads.
  virtual void record_tick(std::int64_t unix_ms) = 0;
  // load_console_schedules, its error printed as "sorbel-runner: {}"; nothing on error.
  virtual std::optional<ConsoleScheduleMap> load_schedules();
  virtual ConsolePipelineMap list_pipelines() = 0;
  // Runs the schedule once and returns when it is over.
  virtual void fire_schedule(const std::string& key, const Json& schedule,
                             const ConsolePipelineMap& pipelines) = 0;
  // One subscription-pump pass and one freshness pass, each run on a thread of its own.
  virtual void run_pump_pass() = 0;
  virtual void run_freshness_pass() = 0;

  // Clocks, threads and messages; tests replace them.
  virtual UtcTime now();
  virtual std::chrono::steady_clock::time_point monotonic_now();
  virtual void sleep_for(std::chrono::seconds interval);
  // Starts `body` on a detached thread; false when the system refuses the thread.
  virtual bool start_thread(std::function<void()> body);
  // One line to standard error.
  virtual void print(std::string_view line);
};

// Starts a firing of `key` unless one is in progress ("sorbel-runner: scheduled {} is still
// running, not started again"): a thread calls fire_schedule with the schedule and the pipeline
// map and releases the key when it returns, also when it fails. `on_started` runs once the
// thread exists (the scheduler records the occurrence as fired there, so a refused firing
// leaves no "fired" line). True when the firing started.
bool start_schedule_firing(SchedulerHost& host, const std::shared_ptr<RunningSchedules>& running,
                           const std::string& key, const Json& schedule,
                           std::shared_ptr<const ConsolePipelineMap> pipelines,
                           const std::function<void()>& on_started = {});

// The next on-time occurrence strictly after now; nothing when there is none or on error.
std::optional<NextFire> plan_next_fire(std::string_view cron_text, const CronExpression& expression,
                                       const ScheduleZone& zone, const Exclusions& exclusions, UtcTime now);

class SchedulerLoop {
 public:
  explicit SchedulerLoop(SchedulerHost& host);

  // Sleeps a tick interval, ticks, and again, for ever.
  [[noreturn]] void run();
  // One tick, on the caller's thread.
  void tick();

  const std::shared_ptr<RunningSchedules>& running() const { return running_; }
  // The pending on-time occurrence of a cron schedule, if one is planned.
  std::optional<NextFire> pending(const std::string& key) const;

 private:
  struct Pending {
    std::string cron;  // trimmed text it was planned from
    NextFire fire;
  };

  void handle_entry(const std::string& key, const Json& schedule,
                    const std::shared_ptr<const ConsolePipelineMap>& pipelines,
                    const std::function<const DecidedOccurrences&()>& decided);
  void handle_interval(const std::string& key, const Json& schedule, bool enabled,
                       const std::shared_ptr<const ConsolePipelineMap>& pipelines);
  void start_background_passes();

  SchedulerHost& host_;
  std::unordered_map<std::string, Pending> next_fire_by_schedule_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> last_interval_fire_;
  std::shared_ptr<RunningSchedules> running_ = std::make_shared<RunningSchedules>();
  std::shared_ptr<std::atomic<bool>> pump_running_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> freshness_running_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::chrono::steady_clock::time_point> last_freshness_attempt_;
};

// Thread body for the console start-up: runs the loop for the life of the process.
[[noreturn]] void start_scheduler_loop(SchedulerHost& host);

}  // namespace sorbel
