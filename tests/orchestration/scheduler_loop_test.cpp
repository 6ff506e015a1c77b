/*
 * Drives SchedulerLoop by calling tick() by hand against a fake host and checks what it plans,
 * fires, catches up on and records. Each loop test saves schedules in a scratch workspace, sets
 * the clock, and ticks; one tick plans a pending occurrence and a later one, after the clock has
 * moved past it, fires it. While a firing runs, its key sits in RunningSchedules, which blocks a
 * second start. Outcomes are read from the fake host's fields and from the occurrence log on disk.
 * The final test skips the loop and starts firings on real threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/orchestration/schedules/scheduler_loop.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

using namespace std::chrono;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

sys_seconds loop_utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// A console with a hand-set clock whose threads run at once on the caller's thread.
class FakeConsole : public SchedulerHost {
 public:
  explicit FakeConsole(std::filesystem::path ws) : ws_(std::move(ws)) {}

  std::filesystem::path workspace() const override { return ws_; }
  seconds tick_interval() const override { return seconds{15}; }
  void record_tick(std::int64_t unix_ms) override { last_tick = unix_ms; }
  ConsolePipelineMap list_pipelines() override { return {}; }
  // The key is recorded before the hook runs, so a hook that throws still leaves its firing in the
  // list.
  void fire_schedule(const std::string& key, const Json& schedule, const ConsolePipelineMap&) override {
    fired.push_back(key);
    if (during_fire) during_fire(key);
  }
  void run_pump_pass() override { ++pump_passes; }
  void run_freshness_pass() override { ++freshness_passes; }
  UtcTime now() override { return clock; }
  steady_clock::time_point monotonic_now() override { return mono; }
  // The body finishes before this returns, so a firing started in a tick is complete when the tick
  // ends and tests need no waiting. A refusal returns false without running the body.
  bool start_thread(std::function<void()> body) override {
    if (refuse_threads) return false;
    body();
    return true;
  }
  void print(std::string_view line) override { printed.emplace_back(line); }

  // Wall clock and monotonic clock move by the same amount, so planned times and elapsed time stay
  // consistent.
  void advance(seconds s) {
    clock += s;
    mono += s;
  }

  UtcTime clock;
  steady_clock::time_point mono{};
  std::vector<std::string> fired;
  std::vector<std::string> printed;
  std::function<void(const std::string&)> during_fire;
  std::int64_t last_tick = 0;
  int pump_passes = 0;
  int freshness_passes = 0;
  bool refuse_threads = false;

 private:
  std::filesystem::path ws_;
};

// The defaults give a schedule in UTC, which keeps results independent of the machine's own zone,
// and a policy that does not catch up on missed occurrences.
Schedule cron_schedule(std::string pipeline, std::string expr, MisfirePolicy policy = MisfirePolicy::Skip,
                       std::optional<std::string> timezone = std::string("UTC")) {
  Schedule s;
  // The id has to be built before pipeline is moved from on the next line; the name is then copied
  // from the moved-to field.
  s.id = "id-" + pipeline;
  s.pipeline_id = std::move(pipeline);
  s.name = s.pipeline_id;
  s.kind = CronKind{std::move(expr)};
  s.timezone = std::move(timezone);
  s.misfire = policy;
  return s;
}

// The log's decisions as "scheduledFor decision" texts.
std::vector<std::string> decisions(const std::filesystem::path& ws) {
  // Each text begins with the schedule key, which is the pipeline name and not the "id-" value, as
  // in "orders 2026-03-10T10:00:00+00:00 fired".
  std::vector<std::string> out;
  for (const Occurrence& o : read_occurrences(read_file(occurrences_log_path(ws)))) {
    // Any kind other than Fired reads as "skipped".
    const char* word = o.decision.kind == DecisionKind::Fired ? "fired" : "skipped";
    out.push_back(o.scheduleId + " " + o.scheduledFor + " " + word);
  }
  return out;
}

// The first tick can only plan, since 10:00 is still ten seconds away. The second, at 10:00:05,
// fires it, and the third, at 10:00:20, must not fire it again.
TEST(SchedulerLoop, FiresEachDueOccurrenceOnceAndRecordsIt) {
  ScratchDir ws;
  ASSERT_TRUE(save_schedules(ws.path(), {cron_schedule("orders", "0 * * * *", MisfirePolicy::Skip, std::string("Europe/Brussels"))}));
  FakeConsole console(ws.path());
  console.clock = UtcTime{loop_utc(2026, 3, 10, 9, 59, 50)};
  SchedulerLoop loop(console);

  loop.tick();  // plans 10:00 UTC
  EXPECT_TRUE(console.fired.empty());
  EXPECT_EQ(console.last_tick, duration_cast<milliseconds>(console.clock.time_since_epoch()).count());
  ASSERT_TRUE(loop.pending("orders"));
  // The pending entry holds the local wall-clock time: Brussels is at UTC+1 on 10 March, so 10:00
  // UTC reads 11:00.
  EXPECT_EQ(loop.pending("orders")->local, "2026-03-10 11:00:00");

  console.advance(seconds{15});
  loop.tick();  // 10:00:05: due
  EXPECT_EQ(console.fired, std::vector<std::string>{"orders"});
  console.advance(seconds{15});
  loop.tick();
  EXPECT_EQ(console.fired.size(), 1u);
  const auto log = read_occurrences(read_file(occurrences_log_path(ws.path())));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].scheduledFor, "2026-03-10T10:00:00+00:00");
  EXPECT_EQ(log[0].local, "2026-03-10 11:00:00");
  EXPECT_EQ(log[0].timezone, "Europe/Brussels");
  // The decision time is that of the tick, five seconds after the scheduled time, so the log shows
  // how late a firing was.
  EXPECT_EQ(log[0].decidedAt, "2026-03-10T10:00:05+00:00");
  // The pump pass runs on each of the three ticks, while the freshness pass runs once over these
  // 30 seconds.
  EXPECT_EQ(console.pump_passes, 3);
  EXPECT_EQ(console.freshness_passes, 1);
}

// An overdue occurrence can be reached in two ways, as the pending one and by catch-up. The two
// must share the work without deciding the same time twice.
TEST(SchedulerLoop, CatchUpAndOnTimeNeverDecideAnOccurrenceTwice) {
  ScratchDir ws;
  ASSERT_TRUE(save_schedules(ws.path(), {cron_schedule("orders", "0 * * * *", MisfirePolicy::All)}));
  FakeConsole console(ws.path());
  console.clock = UtcTime{loop_utc(2026, 3, 10, 9, 30)};
  SchedulerLoop loop(console);
  loop.tick();  // pending 10:00
  // The console was held up: the pending 10:00 is due, and 11:00 and 12:00 are overdue as well.
  console.advance(hours{2} + minutes{45});
  loop.tick();
  console.advance(seconds{15});
  loop.tick();
  console.advance(minutes{45});  // 13:00:15: 13:00 fires on time
  loop.tick();
  // The clock stood at 12:15 on the second tick, so 10:00, 11:00 and 12:00 were all decided there,
  // oldest first. The tick at 12:15:15 added nothing.
  EXPECT_EQ(decisions(ws.path()), (std::vector<std::string>{
                                      "orders 2026-03-10T10:00:00+00:00 fired",
                                      "orders 2026-03-10T11:00:00+00:00 fired",
                                      "orders 2026-03-10T12:00:00+00:00 fired",
                                      "orders 2026-03-10T13:00:00+00:00 fired",
                                  }));
  EXPECT_EQ(console.fired.size(), 4u);
}

// With nothing pending in a new loop, the last logged occurrence tells it where to resume.
TEST(SchedulerLoop, CatchesUpAfterARestartBySeededLog) {
  struct Case {
    MisfirePolicy policy;
    std::size_t fired;
    std::size_t skipped;
  };
  for (const Case& c : {Case{MisfirePolicy::All, 24, 0}, Case{MisfirePolicy::Latest, 1, 23}, Case{MisfirePolicy::Skip, 0, 24}}) {
    ScratchDir ws;
    ASSERT_TRUE(save_schedules(ws.path(), {cron_schedule("orders", "0 * * * *", c.policy)}));
    // Stopped for a day after the 09:00 firing.
    ASSERT_TRUE(append_occurrence(ws.path(), build_occurrence("orders", {"2026-03-09 09:00:00", loop_utc(2026, 3, 9, 9)},
                                                              std::string("UTC"), {DecisionKind::Fired, {}}, std::nullopt,
                                                              "2026-03-09T09:00:01+00:00")));
    FakeConsole console(ws.path());
    // From 10:00 on 9 March up to and including 09:00 on 10 March there are 24 hourly occurrences.
    // All fires each of them, Latest fires the newest and skips 23, and Skip skips all 24, even
    // the one that is only ten seconds late.
    console.clock = UtcTime{loop_utc(2026, 3, 10, 9, 0, 10)};
    SchedulerLoop loop(console);
    loop.tick();
    EXPECT_EQ(console.fired.size(), c.fired);
    const auto log = decisions(ws.path());
    // The extra 1 is the seeded line. Skipped occurrences are logged as well as fired ones.
    EXPECT_EQ(log.size(), 1 + c.fired + c.skipped);
    EXPECT_EQ(log.back(), std::string("orders 2026-03-10T09:00:00+00:00 ") + (c.policy == MisfirePolicy::Skip ? "skipped" : "fired"));
    if (c.policy == MisfirePolicy::All) {
      EXPECT_EQ(console.printed.front(), "sorbel-runner: orders: catching up 2026-03-09T10:00:00+00:00");
    }
    // The next tick finds nothing left to decide.
    console.advance(seconds{15});
    loop.tick();
    EXPECT_EQ(decisions(ws.path()).size(), log.size());
  }
}

// A line in the log means a decision was made, so an occurrence whose firing never started must
// leave none.
TEST(SchedulerLoop, ARefusedFiringLeavesNoFiredLine) {
  ScratchDir ws;
  ASSERT_TRUE(save_schedules(ws.path(), {cron_schedule("orders", "0 * * * *")}));
  FakeConsole console(ws.path());
  console.clock = UtcTime{loop_utc(2026, 3, 10, 9, 59, 50)};
  SchedulerLoop loop(console);
  loop.tick();
  // Claiming the key by hand stands in for a long firing; the fake host runs bodies to completion,
  // so it could not produce that state between ticks.
  ASSERT_TRUE(loop.running()->try_add("orders"));  // a firing still in progress
  console.advance(seconds{15});
  loop.tick();
  EXPECT_TRUE(console.fired.empty());
  EXPECT_EQ(console.printed, std::vector<std::string>{"sorbel-runner: scheduled orders is still running, not started again"});
  EXPECT_TRUE(decisions(ws.path()).empty());

  // A system that refuses threads: nothing fires, nothing is recorded, the key is released.
  loop.running()->remove("orders");
  console.refuse_threads = true;
  // This brings the clock to 11:00:05, so the next hourly occurrence is due.
  console.advance(hours{1});
  loop.tick();
  EXPECT_TRUE(decisions(ws.path()).empty());
  // A key left behind by the failed start would block this schedule from firing again.
  EXPECT_FALSE(loop.running()->contains("orders"));
}

TEST(SchedulerLoop, ReportsUnusableSchedulesAndKeepsGoing) {
  ScratchDir ws;
  Schedule bad_zone = cron_schedule("zoned", "0 * * * *", MisfirePolicy::Skip, std::string("Mars/Olympus"));
  // A file-watch schedule is not for the clock to fire, so it must produce neither a firing nor a
  // message.
  Schedule watch = cron_schedule("watch", "");
  watch.kind = FileWatchKind{"in", false};
  Schedule second = cron_schedule("orders", "* * * * *");  // same pipeline: only the first counts
  ASSERT_TRUE(save_schedules(ws.path(), {bad_zone, watch, cron_schedule("orders", "0 * * * *"), second}));
  FakeConsole console(ws.path());
  console.clock = UtcTime{loop_utc(2026, 3, 10, 9, 59, 50)};
  SchedulerLoop loop(console);
  loop.tick();
  console.advance(seconds{15});
  loop.tick();
  EXPECT_EQ(console.fired, std::vector<std::string>{"orders"});
  const std::string zone_line =
      "sorbel-runner: schedule zoned: unknown time zone Mars/Olympus. Use an IANA name such as Europe/Brussels or "
      "America/New_York, or leave it unset to use the machine's own zone.; not firing";
  // The zone error is printed again on each tick, hence two equal lines, and it does not stop the
  // orders schedule from firing.
  EXPECT_EQ(console.printed, (std::vector<std::string>{zone_line, zone_line}));

  // An unreadable store ends the tick after the loader's message.
  write_file(schedules_path(ws.path()), "[{");
  console.printed.clear();
  loop.tick();
  ASSERT_EQ(console.printed.size(), 1u);
  EXPECT_TRUE(console.printed[0].starts_with("sorbel-runner: Parse schedules.json: ")) << console.printed[0];

  // An occurrence log that cannot be written is reported; the firing goes ahead.
  ASSERT_TRUE(save_schedules(ws.path(), {cron_schedule("orders", "0 * * * *")}));
  // A directory in place of the log file makes opening it for writing fail.
  std::filesystem::remove(occurrences_log_path(ws.path()));
  std::filesystem::create_directories(occurrences_log_path(ws.path()));
  console.printed.clear();
  // The clock is now 11:00:05, so the 11:00 occurrence is due. Losing the log line is reported but
  // does not cost the firing.
  console.advance(hours{1});
  loop.tick();
  EXPECT_EQ(console.fired.size(), 2u);
  ASSERT_EQ(console.printed.size(), 1u);
  EXPECT_TRUE(console.printed[0].starts_with("sorbel-runner: schedule orders: occurrence not recorded (")) << console.printed[0];
}

// A pending time belongs to the expression it was planned from. Once the stored expression
// changes, the old time must not fire, even if it is already due when the change is noticed.
TEST(SchedulerLoop, ReplansAChangedExpressionAndForgetsDisabledSchedules) {
  ScratchDir ws;
  ASSERT_TRUE(save_schedules(ws.path(), {cron_schedule("orders", "0 * * * *")}));
  FakeConsole console(ws.path());
  console.clock = UtcTime{loop_utc(2026, 3, 10, 9, 59, 50)};
  SchedulerLoop loop(console);
  loop.tick();
  ASSERT_EQ(loop.pending("orders")->at, loop_utc(2026, 3, 10, 10));
  ASSERT_TRUE(save_schedules(ws.path(), {cron_schedule("orders", "30 * * * *")}));
  console.advance(seconds{15});
  loop.tick();  // the old 10:00 is dropped without a record
  EXPECT_TRUE(console.fired.empty());
  EXPECT_EQ(loop.pending("orders")->at, loop_utc(2026, 3, 10, 10, 30));
  EXPECT_TRUE(decisions(ws.path()).empty());
  Schedule off = cron_schedule("orders", "30 * * * *");
  off.enabled = false;
  ASSERT_TRUE(save_schedules(ws.path(), {off}));
  // The clock has not moved since the last tick, so the pending entry disappears because the
  // schedule is disabled and not because it came due.
  loop.tick();
  EXPECT_FALSE(loop.pending("orders"));
}

// The interval is counted from the first tick that sees the schedule, so nothing fires at once on
// start.
TEST(SchedulerLoop, FiresIntervalSchedulesAfterAWholeInterval) {
  ScratchDir ws;
  Schedule every_minute = cron_schedule("poll", "");
  every_minute.kind = IntervalKind{60};
  ASSERT_TRUE(save_schedules(ws.path(), {every_minute}));
  FakeConsole console(ws.path());
  console.clock = UtcTime{loop_utc(2026, 3, 10, 9)};
  SchedulerLoop loop(console);
  std::vector<std::size_t> fired_after;
  for (int i = 0; i < 10; ++i) {
    loop.tick();
    // Ticks fall at 0, 15, 30 seconds and so on, so index 4 is the tick at 60 seconds and index 8
    // the one at 120.
    fired_after.push_back(console.fired.size());
    console.advance(seconds{15});
  }
  // Seen at 0 s; fires at 60 s and at 120 s.
  EXPECT_EQ(fired_after, (std::vector<std::size_t>{0, 0, 0, 0, 1, 1, 1, 1, 2, 2}));
  // Interval firings are not written to the occurrence log, so the file is never created here.
  EXPECT_FALSE(std::filesystem::exists(occurrences_log_path(ws.path())));
}

// The console's own threads: a firing holds its key until fire_schedule returns or throws.
class ThreadedConsole : public FakeConsole {
 public:
  using FakeConsole::FakeConsole;
  // Goes back to the host's default threading, which FakeConsole had replaced with a direct call.
  bool start_thread(std::function<void()> body) override { return SchedulerHost::start_thread(std::move(body)); }
  // Messages can come from the test's thread and from firing threads, so the list needs a lock.
  void print(std::string_view line) override {
    std::lock_guard lock(mutex);
    printed.emplace_back(line);
  }
  // Guards printed only. The fired list has no lock and relies on the test letting one firing end
  // before the next begins.
  std::mutex mutex;
};

// Polls until the key is gone, as a caller has no thread handle to join. It measures real time,
// not the console's hand-set clock, and returns false once the limit has passed.
bool released_within(const RunningSchedules& running, const std::string& key, milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  while (running.contains(key)) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds{2});
  }
  return true;
}

TEST(SchedulerLoop, OneFiringPerScheduleOnRealThreads) {
  ScratchDir ws;
  ThreadedConsole console(ws.path());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  console.during_fire = [&](const std::string& key) {
    ++calls;
    // Holding this firing open makes the second start of "slow" meet a key that is still claimed.
    // The timeout keeps the thread from waiting forever if the promise is never fulfilled.
    if (key == "slow") released.wait_for(seconds{10});
    if (key == "broken") throw std::runtime_error("launcher exploded");
  };
  auto running = std::make_shared<RunningSchedules>();
  auto pipelines = std::make_shared<const ConsolePipelineMap>();
  const Json schedule = Json::object();
  bool recorded = false;
  // The callback has run by the time the call returns, which is why a plain bool can be read on
  // the next line.
  ASSERT_TRUE(start_schedule_firing(console, running, "slow", schedule, pipelines, [&] { recorded = true; }));
  EXPECT_TRUE(recorded);
  EXPECT_FALSE(start_schedule_firing(console, running, "slow", schedule, pipelines));
  release.set_value();
  ASSERT_TRUE(released_within(*running, "slow", seconds{10}));
  ASSERT_TRUE(start_schedule_firing(console, running, "broken", schedule, pipelines));
  // The failure message has to be printed before the key is released, because the check below
  // reads the messages as soon as this wait ends.
  ASSERT_TRUE(released_within(*running, "broken", seconds{10}));
  // Three starts were attempted, but the refused one never reached fire_schedule.
  EXPECT_EQ(calls.load(), 2);
  std::lock_guard lock(console.mutex);
  EXPECT_EQ(console.printed, (std::vector<std::string>{"sorbel-runner: scheduled slow is still running, not started again",
                                                       "sorbel-runner: scheduled broken failed: launcher exploded"}));
}

}  // namespace
}  // namespace sorbel
