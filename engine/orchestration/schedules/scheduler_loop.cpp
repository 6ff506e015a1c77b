/*
 * Turns each tick's fresh read of the schedules into firings. Disabled entries and entries with a
 * blank cron text go to the interval timer; the others go through catch-up and then the on-time
 * step. A key enters the running set before its thread is started and leaves it when the work ends
 * or the thread is refused, so an interval, on-time or catch-up firing shuts out the others for
 * that key. Cron decisions go to the occurrence log, and the latest one read back steers both cron
 * steps. Planned fires and interval times live only in memory and carry no lock, so tick and
 * pending belong on one thread.
 */
#include "engine/orchestration/schedules/scheduler_loop.h"

#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/text.h"

namespace sorbel {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Releases a key of the running set when the firing or catch-up that holds it ends, however
// it ends.
class RunningKeyRelease {
 public:
  // Takes over a key that try_add has already claimed; it adds nothing itself. Sharing ownership
  // keeps the set alive for a detached thread that outlasts the loop.
  RunningKeyRelease(std::shared_ptr<RunningSchedules> running, std::string key)
      : running_(std::move(running)), key_(std::move(key)) {}
  // A copy would remove the key a second time, possibly while a later firing holds it.
  RunningKeyRelease(const RunningKeyRelease&) = delete;
  RunningKeyRelease& operator=(const RunningKeyRelease&) = delete;
  ~RunningKeyRelease() { running_->remove(key_); }

 private:
  std::shared_ptr<RunningSchedules> running_;
  std::string key_;
};

// A missing member, a JSON null and a value of another type all read as absent, so the null
// timezone written by load_console_schedules ends up as the machine's own zone.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The fallback serves both a missing member and one that `read` refuses, so a malformed "misfire"
// counts as Skip and does not stop the schedule.
template <class T, class Read>
T member_or(const Json& object, std::string_view key, T fallback, Read&& read) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  auto value = read(*it);
  return value ? *value : fallback;
}

// An exception that left a thread's body would end the process. Stopping it here also lets a
// catch-up go on to its next occurrence after one has failed.
void fire_logged(SchedulerHost& host, const std::string& key, const Json& schedule,
                 const ConsolePipelineMap& pipelines) {
  try {
    host.fire_schedule(key, schedule, pipelines);
  } catch (const std::exception& e) {
    host.print(fmt::format("sorbel-runner: scheduled {} failed: {}", key, e.what()));
  }
}

// A failed append is printed and otherwise ignored: the firing goes ahead, but later ticks do not
// find the decision in the log.
void record_decision(SchedulerHost& host, const std::string& key, const Occurrence& occurrence) {
  if (auto appended = append_occurrence(host.workspace(), occurrence); !appended)
    host.print(fmt::format("sorbel-runner: schedule {}: occurrence not recorded ({})", key, appended.error()));
}

// Starts `pass` of the host on a thread of its own unless the last one is still at work
// (`running` set); `what` (a literal: the thread may outlive the caller) names the pass in the
// messages of a pass that throws or whose thread the system refuses.
void start_background_pass(SchedulerHost& host, const std::shared_ptr<std::atomic<bool>>& running,
                           void (SchedulerHost::*pass)(), std::string_view what) {
  // Reads the old value and sets the flag in one step, so two callers cannot both start the pass.
  if (running->exchange(true)) return;
  // The thread holds its own share of the flag, which stays valid if the loop goes first. The host
  // is held by reference and has to outlive the pass.
  auto flag = running;
  bool started = host.start_thread([&host, flag, pass, what] {
    try {
      (host.*pass)();
    } catch (const std::exception& e) {
      host.print(fmt::format("sorbel-runner: {} failed: {}", what, e.what()));
    }
    flag->store(false);
  });
  if (!started) {
    // The body never ran, so nothing else would clear the flag and the pass would be skipped on
    // every later tick.
    flag->store(false);
    host.print(fmt::format("sorbel-runner: {} not started: the system refused a new thread", what));
  }
}

}  // namespace

// --- console schedules -------------------------------------------------------------------------

std::expected<ConsoleScheduleMap, std::string> load_console_schedules(const fs::path& workspace) {
  auto schedules = load_schedules(workspace);
  if (!schedules) return std::unexpected(schedules.error());
  ConsoleScheduleMap out;
  std::set<std::string> seen;
  for (const Schedule& s : *schedules) {
    const auto* cron = std::get_if<CronKind>(&s.kind);
    const auto* interval = std::get_if<IntervalKind>(&s.kind);
    // Other kinds are dropped before the duplicate check, so a file watch does not use up its
    // pipeline's one place.
    if (!cron && !interval) continue;
    // The first entry wins whether or not it is enabled: a disabled cron schedule hides a later
    // enabled one of the same pipeline.
    if (!seen.insert(s.pipeline_id).second) continue;
    const std::uint64_t seconds = interval ? interval->seconds : 0;
    Json o = Json::object();
    o["id"] = s.id;
    o["enabled"] = s.enabled;
    o["intervalSeconds"] = seconds;
    // Whole minutes, rounded down: 90 seconds gives 1 and 45 gives 0. The loop times itself by
    // intervalSeconds.
    o["intervalMinutes"] = seconds / 60;
    // The empty text of an interval schedule is what sends it to handle_interval.
    o["cron"] = cron ? cron->expr : std::string();
    o["planId"] = s.plan_id ? Json(*s.plan_id) : Json(nullptr);
    o["timezone"] = s.timezone ? Json(*s.timezone) : Json(nullptr);
    o["exclude"] = exclusions_to_value(s.exclude);
    o["misfire"] = misfire_to_value(s.misfire);
    o["catchup"] = bounds_to_value(s.catchup);
    out.emplace_back(s.pipeline_id, JsonValue(std::move(o)));
  }
  return out;
}

// --- running set -------------------------------------------------------------------------------

bool RunningSchedules::try_add(const std::string& key) {
  std::lock_guard lock(mutex_);
  // Test and insertion share one lock, so of two threads asking for the same key only one gets
  // true.
  return keys_.insert(key).second;
}

void RunningSchedules::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  keys_.erase(key);
}

// The answer can be out of date once the lock is released; to claim a key, use try_add.
bool RunningSchedules::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return keys_.count(key) > 0;
}

// --- host defaults -----------------------------------------------------------------------------

std::optional<ConsoleScheduleMap> SchedulerHost::load_schedules() {
  auto loaded = load_console_schedules(workspace());
  if (!loaded) {
    print(fmt::format("sorbel-runner: {}", loaded.error()));
    return std::nullopt;
  }
  return std::move(*loaded);
}

UtcTime SchedulerHost::now() { return time_point_cast<nanoseconds>(system_clock::now()); }

steady_clock::time_point SchedulerHost::monotonic_now() { return steady_clock::now(); }

void SchedulerHost::sleep_for(seconds interval) { std::this_thread::sleep_for(interval); }

bool SchedulerHost::start_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void SchedulerHost::print(std::string_view line) {
  // Text and line end go out in one write, so messages of several threads do not split each
  // other's lines.
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// --- firing ------------------------------------------------------------------------------------

bool start_schedule_firing(SchedulerHost& host, const std::shared_ptr<RunningSchedules>& running,
                           const std::string& key, const Json& schedule,
                           std::shared_ptr<const ConsolePipelineMap> pipelines,
                           const std::function<void()>& on_started) {
  // Claimed on the caller's thread, so a second call is refused even before the first thread has
  // begun to run.
  if (!running->try_add(key)) {
    host.print(fmt::format("sorbel-runner: scheduled {} is still running, not started again", key));
    return false;
  }
  // Key and schedule are copied and the pipeline map is shared, because the firing can outlast the
  // tick that owns them.
  bool started = host.start_thread([&host, running, key, schedule, pipelines] {
    RunningKeyRelease release(running, key);
    fire_logged(host, key, schedule, *pipelines);
  });
  if (!started) {
    running->remove(key);
    host.print(fmt::format("sorbel-runner: scheduled {} not started: the system refused a new thread", key));
    return false;
  }
  // Runs on the caller's thread, by which time the firing may be under way or already over.
  if (on_started) on_started();
  return true;
}

std::optional<NextFire> plan_next_fire(std::string_view cron_text, const CronExpression& expression,
                                       const ScheduleZone& zone, const Exclusions& exclusions, UtcTime now) {
  // Dropping the fraction cannot bring back the current second: at 10:00:00.7 the search starts
  // from 10:00:00 and returns only later instants.
  auto next = next_schedule_times(cron_text, expression, zone, exclusions, floor<seconds>(now));
  if (!next || !*next) return std::nullopt;
  return std::move(**next);
}

// --- the loop ----------------------------------------------------------------------------------

SchedulerLoop::SchedulerLoop(SchedulerHost& host) : host_(host) {}

void SchedulerLoop::run() {
  while (true) {
    // The lower bound keeps a host that answers zero from making the loop spin. Sleeping first
    // puts the first tick one interval after the start.
    host_.sleep_for(std::max(host_.tick_interval(), seconds{1}));
    try {
      tick();
    } catch (const std::exception& e) {
      host_.print(fmt::format("sorbel-runner: scheduler tick failed: {}", e.what()));
    }
  }
}

void start_scheduler_loop(SchedulerHost& host) {
  SchedulerLoop loop(host);
  loop.run();
}

std::optional<NextFire> SchedulerLoop::pending(const std::string& key) const {
  auto it = next_fire_by_schedule_.find(key);
  if (it == next_fire_by_schedule_.end()) return std::nullopt;
  return it->second.fire;
}

void SchedulerLoop::start_background_passes() {
  start_background_pass(host_, pump_running_, &SchedulerHost::run_pump_pass, "subscription pump");
  const auto mono = host_.monotonic_now();
  // The elapsed time is cut to whole seconds, so 59.9 counts as 59 and waits, while 60 runs.
  if (!last_freshness_attempt_ || duration_cast<seconds>(mono - *last_freshness_attempt_) > seconds{59}) {
    // Set before the start is tried, so a pass that is still running or was refused a thread is
    // also tried again only a minute later.
    last_freshness_attempt_ = mono;
    start_background_pass(host_, freshness_running_, &SchedulerHost::run_freshness_pass, "freshness check");
  }
}

void SchedulerLoop::tick() {
  host_.record_tick(duration_cast<milliseconds>(host_.now().time_since_epoch()).count());
  start_background_passes();
  auto schedules = host_.load_schedules();
  // Planned fires and interval times stay as they are, so one unreadable load does not restart any
  // timer.
  if (!schedules) return;
  auto pipelines = std::make_shared<const ConsolePipelineMap>(host_.list_pipelines());

  // The occurrence log is read at most once per tick, and only when a cron schedule needs it.
  std::optional<DecidedOccurrences> decided;
  // One snapshot serves the whole tick; decisions recorded during it are seen from the next tick
  // on.
  auto decided_now = [&]() -> const DecidedOccurrences& {
    if (!decided) decided = load_latest_decided_occurrences(host_.workspace());
    return *decided;
  };
  for (const auto& [key, schedule] : *schedules) {
    // Caught per entry, so one failing schedule does not hold up those after it.
    try {
      handle_entry(key, *schedule, pipelines, decided_now);
    } catch (const std::exception& e) {
      host_.print(fmt::format("sorbel-runner: schedule {}: {}", key, e.what()));
    }
  }
}

void SchedulerLoop::handle_interval(const std::string& key, const Json& schedule, bool enabled,
                                    const std::shared_ptr<const ConsolePipelineMap>& pipelines) {
  // Without this, a cron schedule that is disabled and later enabled again could fire an
  // occurrence planned before the pause.
  next_fire_by_schedule_.erase(key);
  auto it = schedule.find("intervalSeconds");
  // A missing, negative or fractional number reads as 0, which means no interval.
  const std::uint64_t interval =
      it != schedule.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
  if (!enabled || interval == 0) {
    last_interval_fire_.erase(key);
    return;
  }
  const auto mono = host_.monotonic_now();
  auto last = last_interval_fire_.find(key);
  // The first sight only starts the timer: a 300-second schedule first fires 300 seconds later,
  // not at start-up.
  if (last == last_interval_fire_.end()) {
    last_interval_fire_.emplace(key, mono);
    return;
  }
  const auto elapsed = duration_cast<seconds>(mono - last->second).count();
  // The sign is checked before the cast, since a negative count would turn into a huge unsigned
  // one.
  if (elapsed >= 0 && static_cast<std::uint64_t>(elapsed) >= interval) {
    // Counts from now and not from the due time, so missed intervals do not pile up: with interval
    // 60 and ticks every 25 seconds, firings come at 75 and 150. It also moves when the firing
    // below is refused, which puts the next try a full interval away.
    last->second = mono;
    start_schedule_firing(host_, running_, key, schedule, pipelines);
  }
}

void SchedulerLoop::handle_entry(const std::string& key, const Json& schedule,
                                 const std::shared_ptr<const ConsolePipelineMap>& pipelines,
                                 const std::function<const DecidedOccurrences&()>& decided) {
  auto enabled_it = schedule.find("enabled");
  const bool enabled = enabled_it != schedule.end() && enabled_it->is_boolean() && enabled_it->get<bool>();
  const std::string cron_raw = text_member(schedule, "cron").value_or("");
  // The trimmed text decides between cron and interval and identifies the plan; the raw text goes
  // to the parser and into messages.
  const std::string cron(trim_view(cron_raw));
  if (!enabled || cron.empty()) {
    handle_interval(key, schedule, enabled, pipelines);
    return;
  }

  last_interval_fire_.erase(key);
  const std::optional<std::string> timezone = text_member(schedule, "timezone");
  auto zone = parse_time_zone(timezone ? std::optional<std::string_view>(*timezone) : std::nullopt);
  // Neither catch-up nor the on-time step runs without a zone. The plan is dropped, and the zone
  // is looked up again next tick.
  if (!zone) {
    host_.print(fmt::format("sorbel-runner: schedule {}: {}; not firing", key, zone.error()));
    next_fire_by_schedule_.erase(key);
    return;
  }
  const Exclusions exclusions =
      member_or(schedule, "exclude", Exclusions{}, [](const Json& v) { return exclusions_from_value(v); });
  const UtcTime now = host_.now();
  const MisfirePolicy policy =
      member_or(schedule, "misfire", MisfirePolicy::Skip, [](const Json& v) { return misfire_from_value(v); });
  const Bounds bounds = member_or(schedule, "catchup", Bounds{}, [](const Json& v) { return bounds_from_value(v); });
  const std::string decided_at = utc_time_offset_text(now);

  auto expression = parse_cron_text(cron_raw);
  auto pending = next_fire_by_schedule_.find(key);
  // A plan made from another cron text is stale: it is not fired, and a new one replaces it below.
  const bool pending_current = pending != next_fire_by_schedule_.end() && pending->second.cron == cron;
  const auto& decided_map = decided();
  auto last_it = decided_map.find(key);
  // Empty for a schedule with no logged decision. Catch-up is then skipped, so a new schedule does
  // not fire for times before it was first seen.
  const std::optional<sys_seconds> last_decided =
      last_it == decided_map.end() ? std::nullopt : std::optional<sys_seconds>(last_it->second);

  // Catch-up. Its window ends before the pending on-time occurrence, which the on-time step
  // below decides, so that no occurrence is decided twice.
  if (last_decided) {
    if (!expression) {
      host_.print(fmt::format("sorbel-runner: schedule {}: catch-up: {}", key, expression.error()));
    } else {
      CatchupRequest request{cron_raw, &*expression, *zone, exclusions, policy, bounds, now, std::nullopt};
      // With 10:00 pending and the tick at 10:00:05, 10:00 already lies in the past; without this
      // bound catch-up could take it as missed as well.
      if (pending_current) request.before = pending->second.fire.at;
      auto plan = decide_catchup(request, last_decided);
      if (!plan) {
        host_.print(fmt::format("sorbel-runner: schedule {}: catch-up: {}", key, plan.error()));
      } else {
        for (const auto& [occurrence, reason] : plan->skipped)
          record_decision(host_, key, build_occurrence(key, occurrence, timezone, {DecisionKind::Skipped, reason},
                                                       std::nullopt, decided_at));
        if (!plan->to_fire.empty()) {
          // The key is held for the whole catch-up, so an on-time firing that falls due meanwhile
          // is refused.
          if (running_->try_add(key)) {
            SchedulerHost& host = host_;
            auto running = running_;
            bool started = host.start_thread(
                [&host, running, key, to_fire = std::move(plan->to_fire), timezone, decided_at, schedule, pipelines] {
                  RunningKeyRelease release(running, key);
                  for (const NextFire& occurrence : to_fire) {
                    Occurrence fired = build_occurrence(key, occurrence, timezone, {DecisionKind::Fired, {}},
                                                        std::nullopt, decided_at);
                    // Logged before the run, so an occurrence whose run fails or is cut short
                    // still counts as decided.
                    record_decision(host, key, fired);
                    host.print(fmt::format("sorbel-runner: {}: catching up {}", key, fired.scheduledFor));
                    fire_logged(host, key, schedule, *pipelines);
                  }
                });
            if (!started) {
              running_->remove(key);
              host_.print(fmt::format("sorbel-runner: schedule {}: catch-up not started: the system refused a new thread", key));
            }
          } else {
            host_.print(fmt::format(
                "sorbel-runner: scheduled {} is still running; catching up {} occurrence(s) on a later tick", key,
                plan->to_fire.size()));
          }
        }
      }
    }
  }

  // On time.
  if (!expression) {
    next_fire_by_schedule_.erase(key);
    return;
  }
  // Not due yet, so the plan is kept for a later tick.
  if (pending_current && UtcTime{pending->second.fire.at} > now) return;
  // Searches from the same `now` that made the pending one due, so that one cannot be planned
  // again: with a fire every five minutes, 10:00 due at 10:00:05 gives 10:05.
  std::optional<NextFire> planned = plan_next_fire(cron_raw, *expression, *zone, exclusions, now);
  if (pending_current) {
    // Copied because the entry is overwritten or erased below.
    const NextFire due = pending->second.fire;
    // Decided already (by another console on this workspace): never fire it twice.
    if (!last_decided || due.at > *last_decided) {
      // The "fired" line is written only if the thread starts. A refused firing leaves none,
      // though the plan still moves on.
      start_schedule_firing(host_, running_, key, schedule, pipelines, [&] {
        record_decision(host_, key,
                        build_occurrence(key, due, timezone, {DecisionKind::Fired, {}}, std::nullopt, decided_at));
      });
    }
  }
  // With nothing planned the entry goes, and the next tick searches again.
  if (planned) next_fire_by_schedule_[key] = Pending{cron, std::move(*planned)};
  else next_fire_by_schedule_.erase(key);
}

}  // namespace sorbel
