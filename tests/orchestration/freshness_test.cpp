/*
 * Exercises asset freshness from the text of a limit up to alerts and warnings.
 * `evaluate_freshness` joins the owner rules with the newest write found in run histories and
 * materialization events, and lets the producer's schedule decide where a rule asks for it.
 * `run_freshness_worker` adds memory between passes, which is what makes a "stale since" time and
 * a recovery possible, while `freshness_report` adds warnings about schedules it could not use.
 * The tests pass the current time in, so ages come out the same on each run. The retry backlog's
 * text is checked here as well.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "engine/orchestration/freshness/freshness_command.h"
#include "engine/orchestration/freshness/freshness_worker.h"
#include "engine/records/materialization_log.h"
#include "engine/orchestration/work/retry_backlog.h"
#include "engine/records/run_history.h"
#include "engine/records/run_receipts.h"
#include "engine/orchestration/schedules/schedule_store.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;
using FreshClock = std::chrono::system_clock;

// Makes the parent directories first, as the run history and the freshness memory are written
// before anything else has created their directories.
void put_text_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  write_file(p, text);
}

// 2026-03-01T12:00:00Z
const FreshClock::time_point kNoon = FreshClock::time_point(std::chrono::seconds(1772366400));

// Returns void because ASSERT macros need it. A failed ASSERT leaves this helper alone, and the
// calling test goes on with the failure recorded.
void append_test_event(const std::filesystem::path& ws, const std::string& id, const std::string& pipeline,
             const std::string& at, std::vector<std::string> assets) {
  Event e;
  e.eventId = id;
  e.pipelineId = pipeline;
  e.trigger = "manual";
  e.committedAt = at;
  e.assets = std::move(assets);
  ASSERT_TRUE(append_materialization_event(ws, e));
}

TEST(FreshnessEvaluation, DurationTexts) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // A number without a unit is in seconds; upper-case units, surrounding or inner spaces and a
  // plus sign are accepted. The last text is a valid number, but multiplied by 86400 it no longer
  // fits in 64 bits, so it must give no value.
  for (const Case& c : std::initializer_list<Case>{{"90", 90},
                                                   {"90s", 90},
                                                   {"2H", 7200},
                                                   {"1d", 86400},
                                                   {" 15 m ", 900},
                                                   {"+5m", 300},
                                                   {"0", 0},
                                                   {"1.5h", std::nullopt},
                                                   {"-5m", std::nullopt},
                                                   {"5ms", std::nullopt},
                                                   {"h", std::nullopt},
                                                   {"", std::nullopt},
                                                   {"2w", std::nullopt},
                                                   {"999999999999999999d", std::nullopt}}) {
    EXPECT_EQ(parse_duration_text(c.text), c.seconds) << '"' << c.text << '"';
  }
  // The limit is inclusive: 3600 seconds still meets "1h" and 3601 does not.
  EXPECT_EQ(freshness_by_limit("1h", true, 3600), FreshnessState::Fresh);
  EXPECT_EQ(freshness_by_limit("1h", true, 3601), FreshnessState::Stale);
  EXPECT_EQ(freshness_by_limit("1h", true, -60), FreshnessState::Fresh);  // written "in the future"
  EXPECT_EQ(freshness_by_limit("1h", false, 0), FreshnessState::Stale);
  EXPECT_EQ(freshness_by_limit("soon", true, 0), FreshnessState::Unknown);
  // Having no limit gives Unknown, the same as a limit that cannot be read.
  EXPECT_EQ(freshness_by_limit(std::nullopt, true, 0), FreshnessState::Unknown);
}

TEST(FreshnessEvaluation, NamesRulesWritesAndTheScheduleCheck) {
  ScratchDir ws;
  write_file(ws.path() / "owners.json", R"({"assets": [
    {"match": "warehouse.orders", "owner": "Finance", "maximumAge": "2h"},
    {"match": "orders?", "owner": "Ops", "maximumAge": "1d", "tags": ["core"]},
    {"match": "lake/*", "owner": "Lake", "maximumAge": "30m", "expectedAfterSchedule": "10m"},
    {"match": "lake/*", "owner": "Shadowed"}]})");
  // A history write and an event of the same asset: the later time wins.
  RunRecord ok;
  ok.at = "2026-03-01T11:00:00+00:00";
  ok.status = "ok";
  // "lake/in" is only read by the run, so it must not appear among the results as a written asset.
  ok.assets = {{"orders1", "write", 5}, {"lake/x", "write", 7}, {"lake/in", "read", 9}};
  // The failed run copies the asset list of the good one and is 59 minutes later. If failed runs
  // counted, orders1 would show 11:59 instead of 11:00.
  RunRecord failed = ok;
  failed.at = "2026-03-01T11:59:00+00:00";
  failed.status = "error";
  put_text_file(run_history_path(ws.path(), "load"), run_history_text({ok, failed}));
  append_test_event(ws.path(), "mat-1", "stream", "2026-03-01T11:50:00+00:00", {"lake/x"});

  std::vector<std::string> checked;
  FreshnessOptions options;
  // Stands in for the stored schedules and records its calls. The grace arrives in seconds, so the
  // rule's "10m" must come through as 600.
  options.schedule_check = [&](const std::string& producer, const AssetWrite& write, std::int64_t grace,
                               FreshClock::time_point) -> std::optional<FreshnessState> {
    checked.push_back(producer + " " + write.lastWrittenAt + " " + std::to_string(grace));
    return FreshnessState::Stale;
  };
  const std::vector<AssetFreshness> results = evaluate_freshness(ws.path(), kNoon, options);
  ASSERT_EQ(results.size(), 4u);
  // The event at 11:50 is newer than the history's 11:00, so the producer is "stream" and the age
  // is 600 seconds. That is well within 30m, so "stale" can come only from the schedule check.
  EXPECT_EQ(asset_freshness_to_value(results[0]).dump(),
            R"({"asset":"lake/x","state":"stale","owner":"Lake","lastWrittenAt":"2026-03-01T11:50:00+00:00",)"
            R"("ageSeconds":600,"maximumAge":"30m","producer":"stream"})");
  // One call in all: rules without `expectedAfterSchedule` do not consult the schedule.
  EXPECT_EQ(checked, (std::vector<std::string>{"stream 2026-03-01T11:50:00+00:00 600"}));
  EXPECT_EQ(asset_freshness_to_value(results[1]).dump(),
            R"({"asset":"orders1","state":"fresh","owner":"Ops","tags":["core"],)"
            R"("lastWrittenAt":"2026-03-01T11:00:00+00:00","ageSeconds":3600,"maximumAge":"1d","producer":"load"})");
  // With no write recorded, the time, the age and the producer are left out, and the limit alone
  // makes the asset stale.
  EXPECT_EQ(asset_freshness_to_value(results[2]).dump(),
            R"({"asset":"orders?","state":"stale","owner":"Ops","tags":["core"],"maximumAge":"1d"})");
  EXPECT_EQ(asset_freshness_to_value(results[3]).dump(),
            R"({"asset":"warehouse.orders","state":"stale","owner":"Finance","maximumAge":"2h"})");
  EXPECT_EQ(stale_asset_ids(results), (std::vector<std::string_view>{"lake/x", "orders?", "warehouse.orders"}));

  // Without a schedule to decide, the limit does; a broken owners file means no rules.
  EXPECT_EQ(evaluate_freshness(ws.path(), kNoon)[0].state, FreshnessState::Fresh);
  write_file(ws.path() / "owners.json", R"({"assets": [{"owner": "x"}]})");
  // With the rules gone, the rows that came from match texts disappear and just the two written
  // assets remain, each Unknown and without an owner.
  const auto unruled = evaluate_freshness(ws.path(), kNoon);
  ASSERT_EQ(unruled.size(), 2u);
  EXPECT_EQ(unruled[0].state, FreshnessState::Unknown);
  EXPECT_FALSE(unruled[0].owner);
}

// Collects what one worker pass sends out, so each pass in a test needs a fresh one.
struct WorkerRun {
  std::vector<std::string> warnings;
  std::vector<std::string> alerts;  // "event|text"
};

// Runs one pass at a fixed time. The callbacks write into `seen` by reference, which works because
// they are used during the call. Memory lives in the workspace, so successive passes on the same
// `ws` build on each other.
std::vector<AssetFreshness> worker_pass(const std::filesystem::path& ws, FreshClock::time_point now, WorkerRun& seen) {
  FreshnessWorkerOptions options;
  options.clock = [now] { return now; };
  options.warn = [&](std::string_view line) { seen.warnings.emplace_back(line); };
  // The return value is the number of alerts sent, and it feeds the "(1 alert(s) sent)" part of
  // the warning line.
  options.send_alerts = [&](const AssetFreshness&, std::string_view event, const std::string& text) -> std::uint64_t {
    seen.alerts.push_back(std::string(event) + "|" + text);
    return 1;
  };
  return run_freshness_worker(ws, options);
}

TEST(FreshnessWorker, RemembersSinceWhenAnAssetIsStaleAndAlertsOnRecovery) {
  ScratchDir ws;
  write_file(ws.path() / "owners.json", R"({"assets": [
    {"match": "lake/*", "owner": "Lake", "maximumAge": "1h"},
    {"match": "warehouse.orders", "owner": "Finance"}]})");
  // With a limit of 1h this write runs out at 11:00, an hour before the first pass.
  append_test_event(ws.path(), "mat-1", "load", "2026-03-01T10:00:00+00:00", {"lake/a"});

  WorkerRun first;
  auto r1 = worker_pass(ws.path(), kNoon, first);
  ASSERT_EQ(r1.size(), 2u);
  EXPECT_EQ(r1[0].state, FreshnessState::Stale);
  // The stale time is the pass that first noticed it, 12:00, and not 11:00 when the limit ran out.
  EXPECT_EQ(r1[0].staleSince, "2026-03-01T12:00:00+00:00");
  // This rule has no limit, so the asset stays Unknown and causes neither an alert nor a mention
  // in the warning.
  EXPECT_EQ(r1[1].state, FreshnessState::Unknown);
  EXPECT_EQ(first.alerts, (std::vector<std::string>{
                              "stale|Sorbel: lake/a is STALE (limit 1h), last written 2026-03-01T10:00:00+00:00 (2.0h ago)"}));
  EXPECT_EQ(first.warnings,
            (std::vector<std::string>{"sorbel: 1 asset(s) past their freshness limit (1 alert(s) sent): lake/a"}));
  // Unknown assets are remembered too, without a "since". The exact text matters because the next
  // pass reads this file back.
  EXPECT_EQ(read_file(freshness_memory_path(ws.path())),
            "{\n  \"assets\": {\n    \"lake/a\": {\n      \"state\": \"stale\",\n      \"since\": "
            "\"2026-03-01T12:00:00+00:00\"\n    },\n    \"warehouse.orders\": {\n      \"state\": \"unknown\"\n    }\n  }\n}");

  // Still stale an hour and a half later: the first instant is kept.
  WorkerRun second;
  // This pass is at 13:30, so the write is 3.5 hours old. The stale alert is sent again, while
  // `staleSince` is taken from memory.
  auto r2 = worker_pass(ws.path(), kNoon + std::chrono::minutes(90), second);
  EXPECT_EQ(r2[0].staleSince, "2026-03-01T12:00:00+00:00");
  EXPECT_EQ(second.alerts[0],
            "stale|Sorbel: lake/a is STALE (limit 1h), last written 2026-03-01T10:00:00+00:00 (3.5h ago)");

  // Written again: recovered once, then plainly fresh.
  append_test_event(ws.path(), "mat-2", "load", "2026-03-01T13:45:00+00:00", {"lake/a"});
  WorkerRun third;
  auto r3 = worker_pass(ws.path(), kNoon + std::chrono::minutes(110), third);
  // The pass is at 13:50, five minutes after the new write. Recovered is reported when a
  // remembered stale asset is within its limit again, and it still carries the old stale time for
  // the alert.
  EXPECT_EQ(r3[0].state, FreshnessState::Recovered);
  EXPECT_EQ(r3[0].staleSince, "2026-03-01T12:00:00+00:00");
  EXPECT_EQ(third.alerts, (std::vector<std::string>{
                              "refreshed|Sorbel: lake/a was written again, stale since 2026-03-01T12:00:00+00:00"}));
  EXPECT_TRUE(third.warnings.empty());
  // Memory stores "fresh" and not the recovery, which is why the fourth pass reports plain Fresh
  // and sends nothing.
  EXPECT_EQ(load_freshness_memory(ws.path()).at("lake/a"), (RememberedFreshness{"fresh", std::nullopt}));
  WorkerRun fourth;
  EXPECT_EQ(worker_pass(ws.path(), kNoon + std::chrono::minutes(120), fourth)[0].state, FreshnessState::Fresh);
  EXPECT_TRUE(fourth.alerts.empty());
}

TEST(FreshnessWorker, NeverWrittenAssetsAndABrokenMemory) {
  ScratchDir ws;
  write_file(ws.path() / "owners.json",
             R"({"assets": [{"match": "warehouse.orders", "owner": "Finance", "maximumAge": "2h"}]})");
  // The text breaks off inside an entry that says "stale". None of it may be used, and the pass
  // must still go on.
  put_text_file(freshness_memory_path(ws.path()), "{\"assets\": {\"warehouse.orders\": {\"state\": \"stale\",");
  WorkerRun seen;
  auto results = worker_pass(ws.path(), kNoon, seen);
  ASSERT_EQ(results.size(), 1u);
  // The broken memory starts empty: the stale instant is this pass.
  EXPECT_EQ(results[0].staleSince, "2026-03-01T12:00:00+00:00");
  // Without a write there is no time or age to quote, so the alert uses a different ending.
  EXPECT_EQ(seen.alerts,
            (std::vector<std::string>{"stale|Sorbel: warehouse.orders is STALE (limit 2h), and has never been written"}));
  // The pass replaced the broken file with one that loads, so the next pass can keep this instant.
  EXPECT_EQ(load_freshness_memory(ws.path()).at("warehouse.orders").since, "2026-03-01T12:00:00+00:00");
}

TEST(RetryBacklog, LinesForWaitingAndDeadItems) {
  // A count of zero drops its line, and two zeros give an empty text, so nothing is printed when
  // there is no backlog.
  EXPECT_EQ(retry_backlog_text(0, 0), "");
  EXPECT_EQ(retry_backlog_text(3, 0), "3 item(s) are waiting out a retry backoff.\n");
  EXPECT_EQ(retry_backlog_text(0, 1),
            "1 item(s) are out of attempts and will not be tried again. `sorbel-runner work retry --dead` "
            "starts them over.\n");
  EXPECT_EQ(retry_backlog_text(2, 5),
            "2 item(s) are waiting out a retry backoff.\n5 item(s) are out of attempts and will not be tried "
            "again. `sorbel-runner work retry --dead` starts them over.\n");
}

}  // namespace
}  // namespace sorbel

namespace sorbel {
namespace {

// The producer's schedule as the workspace stores it decides rules with `expectedAfterSchedule`.
TEST(FreshnessEvaluation, TheProducersStoredScheduleDecides) {
  ScratchDir ws;
  write_file(ws.path() / "owners.json", R"({"assets": [
    {"match": "*", "owner": "Ops", "maximumAge": "1d", "expectedAfterSchedule": "30m"}]})");
  // Written at 10:00 by each pipeline; the hourly cron's next fire is 11:00, due by 11:30.
  for (std::string producer : {"hourly", "off", "every", "nowhere", "zoned", "none"})
    append_test_event(ws.path(), "mat-" + producer, producer, "2026-03-01T10:00:00+00:00",
                      {"t/" + producer});
  // Makes an enabled UTC schedule; the cases that differ are altered by index further down.
  auto schedule = [](std::string pipeline, ScheduleKind kind) {
    Schedule s;
    s.id = "s-" + pipeline;
    s.pipeline_id = pipeline;
    s.name = pipeline;
    s.kind = std::move(kind);
    s.timezone = "UTC";
    return s;
  };
  // Cron texts have six fields with seconds first, so "0 0 * * * *" fires on each full hour. "0 0
  // 0 30 2 *" asks for 30 February and never fires, so it can give no deadline. The producer
  // "none" gets no schedule at all.
  std::vector<Schedule> schedules{schedule("hourly", CronKind{"0 0 * * * *"}),
                                  schedule("off", CronKind{"0 0 * * * *"}),
                                  schedule("every", IntervalKind{60}),
                                  schedule("nowhere", CronKind{"0 0 0 30 2 *"}),
                                  schedule("zoned", CronKind{"0 0 * * * *"})};
  // Indexes follow the list above: 1 is "off" and 4 is "zoned". Inserting a schedule earlier in
  // the list would shift them.
  schedules[1].enabled = false;
  schedules[4].timezone = "Mars/Olympus";
  // An excluded day does not move the deadline.
  schedules[0].exclude.weekdays = {"Sunday"};
  ASSERT_TRUE(save_schedules(ws.path(), schedules));

  // Evaluates the workspace anew on each call, so later changes to its files are seen. Reading the
  // map with `[]` adds a default state for an unknown asset, so a misspelt name does not fail by
  // itself.
  auto states = [&](FreshClock::time_point now) {
    std::map<std::string, FreshnessState> out;
    for (const AssetFreshness& e : evaluate_freshness(ws.path(), now)) out[e.asset] = e.state;
    return out;
  };
  // Taking 12 hours off noon gives midnight of 2026-03-01 UTC, to which the hour and minute are
  // added; at(11, 30) is 1800 seconds before noon.
  const auto at = [](int hour, int minute) {
    return FreshClock::time_point(std::chrono::seconds(1772366400 - 12 * 3600 + hour * 3600 + minute * 60));
  };
  auto before = states(at(11, 30));  // 2026-03-01 is a Sunday
  // 11:30 is the deadline itself, 11:00 plus 30 minutes of grace, and it still counts as on time.
  EXPECT_EQ(before["t/hourly"], FreshnessState::Fresh);
  EXPECT_EQ(before["t/off"], FreshnessState::Stale);  // disabled, whatever the limit says
  // An interval, a cron that never fires, an unknown time zone and a missing schedule give no
  // deadline. The age limit decides instead, and 90 minutes is well under 1d.
  for (std::string by_limit : {"t/every", "t/nowhere", "t/zoned", "t/none"})
    EXPECT_EQ(before[by_limit], FreshnessState::Fresh) << by_limit;
  auto after = states(at(11, 31));
  // One minute past the deadline the asset is Stale, although the 1d limit would still allow it:
  // the schedule's verdict replaces the limit.
  EXPECT_EQ(after["t/hourly"], FreshnessState::Stale);
  EXPECT_EQ(after["t/every"], FreshnessState::Fresh);

  // A schedules file that does not load decides nothing: the limit does.
  write_file(ws.path() / "schedules.json", "{");
  // At this same time the stored schedule gave Stale, so Fresh shows that the limit decided.
  EXPECT_EQ(states(at(11, 31))["t/hourly"], FreshnessState::Fresh);
}

// A schedule that cannot decide leaves its assets to the age limit; the report says which
// schedule or file is at fault instead of showing them without a word.
TEST(FreshnessReport, NamesTheScheduleOrFileThatCouldNotDecide) {
  ScratchDir ws;
  write_file(ws.path() / "owners.json", R"({"assets": [
    {"match": "*", "owner": "Ops", "maximumAge": "1d", "expectedAfterSchedule": "30m"}]})");
  for (std::string producer : {"zoned", "badcron", "fine"})
    append_test_event(ws.path(), "mat-" + producer, producer, "2026-03-01T10:00:00+00:00", {"t/" + producer});
  auto schedule = [](std::string pipeline, std::string cron, std::string zone) {
    Schedule s;
    s.id = "s-" + pipeline;
    s.pipeline_id = pipeline;
    s.name = pipeline;
    s.kind = CronKind{std::move(cron)};
    s.timezone = std::move(zone);
    return s;
  };
  // Two schedules are unusable for different reasons and one works. The working one must cause no
  // warning, hence the count of two below.
  ASSERT_TRUE(save_schedules(ws.path(), {schedule("zoned", "0 0 * * * *", "Mars/Olympus"),
                                         schedule("badcron", "0 0 99 * * *", "UTC"),
                                         schedule("fine", "0 0 * * * *", "UTC")}));
  const std::string file = schedules_path(ws.path()).string();
  FreshnessReport report = freshness_report(ws.path(), kNoon, false);
  ASSERT_EQ(report.schedule_warnings.size(), 2u) << testing::PrintToString(report.schedule_warnings);
  // Sorting frees the test from the order in which schedules are examined; "s-badcron" then comes
  // before "s-zoned".
  std::sort(report.schedule_warnings.begin(), report.schedule_warnings.end());
  // The warning names the schedule, its pipeline and the file, followed by the reason. 99 is in
  // the third field, which is the hour because seconds come first.
  EXPECT_EQ(report.schedule_warnings[0],
            "sorbel: schedule 's-badcron' of pipeline badcron in " + file +
                ": cannot parse cron 0 0 99 * * *: hours value 99 is out of range 0-23; the assets it writes "
                "are shown as unknown");
  EXPECT_EQ(report.schedule_warnings[1],
            "sorbel: schedule 's-zoned' of pipeline zoned in " + file +
                ": time zone 'Mars/Olympus' is not known; the assets it writes are shown as unknown");

  // Now the file as a whole cannot be read, so a single warning about the file replaces those
  // about single schedules.
  write_file(schedules_path(ws.path()), "{");
  report = freshness_report(ws.path(), kNoon, false);
  ASSERT_EQ(report.schedule_warnings.size(), 1u) << testing::PrintToString(report.schedule_warnings);
  // Only the beginning and the end are compared; the parser's own message in between may change.
  EXPECT_TRUE(report.schedule_warnings[0].starts_with("sorbel: " + file + ": ")) << report.schedule_warnings[0];
  EXPECT_TRUE(report.schedule_warnings[0].ends_with(
      "; assets whose rule waits for their producer's schedule are shown as unknown"))
      << report.schedule_warnings[0];
}

}  // namespace
}  // namespace sorbel
