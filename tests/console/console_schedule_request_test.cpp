// Creating and changing a pipeline's schedule from a console request body.
#include "console/routes/schedule_request.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/context/workspace/deployed_pipelines.h"
#include "engine/orchestration/schedules/schedule_store.h"
#include "engine/records/forms/operational_forms.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

// Each test works in a temporary folder of its own. The deployed pipeline can be empty because
// these tests only save schedules and never run one.
class ScheduleUpsert : public testing::Test {
 protected:
  // The pipeline the schedules name, deployed by lying in the pipelines folder.
  void SetUp() override { e2e::write_text(ws() / "pipelines" / "orders.json", R"({"nodes": [], "edges": []})"); }
  const fs::path& ws() const { return ws_.path(); }
  // Json::parse throws on malformed text, so a body here must be valid JSON. It need not be an
  // object, though: a list such as [1,2] reaches the code under test.
  std::expected<Json, std::string> upsert(std::string_view body) {
    return upsert_console_schedule(ws(), Json::parse(body));
  }
  // A store that cannot be loaded marks the test as failed and yields an empty list, so the error
  // is never dereferenced as a value.
  std::vector<Schedule> stored() {
    auto loaded = load_schedules(ws());
    EXPECT_TRUE(loaded.has_value());
    return loaded ? *loaded : std::vector<Schedule>{};
  }

 private:
  e2e::TempDir ws_;
};

struct RefusedScheduleCase {
  // This becomes the last part of the test's name, so it must be unique in its list and hold only
  // letters, digits and underscores, as GoogleTest requires.
  const char* name;
  const char* body;
  const char* error;  // a prefix of the error text
};

class ScheduleUpsertRefusal : public ScheduleUpsert, public testing::WithParamInterface<RefusedScheduleCase> {};

TEST_P(ScheduleUpsertRefusal, ChangesNothing) {
  // A stored file whose bytes must survive every refusal.
  ASSERT_TRUE(upsert(R"({"id":"orders","enabled":true,"intervalMinutes":5})"));
  // The raw text is kept instead of the parsed schedules, so even a change of layout or key order
  // would be noticed.
  const std::string before = e2e::read_text(schedules_path(ws()));
  auto answer = upsert(GetParam().body);
  ASSERT_FALSE(answer.has_value());
  // Only the start is compared because some texts go on with details; the full text is printed
  // when the case fails.
  EXPECT_TRUE(answer.error().starts_with(GetParam().error)) << answer.error();
  EXPECT_EQ(e2e::read_text(schedules_path(ws())), before);
}

// The values -5 and 2.5 are not whole, non-negative numbers, so they count as no interval at all.
// "0 9 * *" has four fields and gets the hint about five, while "0 99 * * 1" has five but an hour
// beyond 23, so it gets the parser's text. The cron cases do not set enabled, which shows that
// timing is checked even when the body does not switch the schedule on. An exclude of null is
// refused, not read as left out.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScheduleUpsertRefusal,
    testing::Values(
        RefusedScheduleCase{"no_id", R"({"enabled":true,"intervalMinutes":5})", "missing id"},
        RefusedScheduleCase{"number_id", R"({"id":7,"intervalMinutes":5})", "missing id"},
        RefusedScheduleCase{"not_an_object", R"([1,2])", "missing id"},
        RefusedScheduleCase{"enabled_without_timing", R"({"id":"orders","enabled":true})",
                            "An enabled schedule needs a cron expression or an interval greater than zero"},
        RefusedScheduleCase{"negative_and_fraction_are_no_interval",
                            R"({"id":"orders","enabled":true,"intervalMinutes":-5,"intervalSeconds":2.5})",
                            "An enabled schedule needs a cron expression"},
        RefusedScheduleCase{"four_cron_fields", R"({"id":"orders","cron":"0 9 * *"})",
                            "Invalid cron expression (use 5 fields, e.g. `0 9 * * 1`)"},
        RefusedScheduleCase{"bad_cron_value", R"({"id":"orders","cron":"0 99 * * 1"})",
                            "Invalid cron expression: "},
        RefusedScheduleCase{"unknown_zone", R"({"id":"orders","cron":"0 9 * * 1","timezone":"Mars/Olympus"})",
                            "unknown time zone"},
        RefusedScheduleCase{"exclude_null", R"({"id":"orders","cron":"0 9 * * 1","exclude":null})",
                            "Invalid exclude calendar: "},
        RefusedScheduleCase{"exclude_bad_weekday",
                            R"({"id":"orders","cron":"0 9 * * 1","exclude":{"weekdays":["funday"]}})",
                            "unknown weekday"},
        RefusedScheduleCase{"exclude_bad_date",
                            R"({"id":"orders","cron":"0 9 * * 1","exclude":{"dates":["2026-13-01"]}})",
                            "unknown date"}),
    [](const auto& info) { return std::string(info.param.name); });

// The expected kind carries its value as well, so a case fails on the wrong number of seconds just
// as on the wrong sort of timing.
struct IntervalCase {
  const char* name;
  const char* body;
  ScheduleKind kind;
};

class ScheduleUpsertKind : public ScheduleUpsert, public testing::WithParamInterface<IntervalCase> {};

TEST_P(ScheduleUpsertKind, StoresTheChosenKind) {
  ASSERT_TRUE(upsert(GetParam().body));
  auto schedules = stored();
  ASSERT_EQ(schedules.size(), 1u);
  EXPECT_EQ(schedules[0].kind, GetParam().kind);
}

// Cron wins over seconds, and seconds win over minutes: 15 minutes alone are stored as 900
// seconds, but with intervalSeconds 60 beside them the result is 60. Cron text loses its outer
// blanks. The largest 64-bit number of minutes would overflow when multiplied by 60, so it stays
// at that maximum and does not wrap to a short interval. The text "15" is not a number and is
// ignored, which leaves 0; that is accepted because the body does not enable the schedule.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScheduleUpsertKind,
    testing::Values(
        IntervalCase{"minutes", R"({"id":"orders","enabled":true,"intervalMinutes":15})", IntervalKind{900}},
        IntervalCase{"seconds_win", R"({"id":"orders","enabled":true,"intervalMinutes":15,"intervalSeconds":60})",
                     IntervalKind{60}},
        IntervalCase{"cron_wins_as_written",
                     R"({"id":"orders","enabled":true,"intervalMinutes":15,"intervalSeconds":60,"cron":"  0 9 * * 1 "})",
                     CronKind{"0 9 * * 1"}},
        IntervalCase{"disabled_without_timing", R"({"id":"orders","enabled":false})", IntervalKind{0}},
        IntervalCase{"huge_minutes_saturate", R"({"id":"orders","intervalMinutes":18446744073709551615})",
                     IntervalKind{18446744073709551615ull}},
        IntervalCase{"minutes_as_text_ignored", R"({"id":"orders","intervalMinutes":"15"})", IntervalKind{0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScheduleUpsert, CreatesThenUpdatesKeepingWhatTheBodyOmits) {
  // The plan is written with blanks around it to show that they are trimmed before it is stored.
  auto first = upsert(
      R"({"id":"orders","enabled":true,"cron":"0 9 * * 1","planId":" nightly ","timezone":"Europe/Brussels",
          "exclude":{"weekdays":["sunday"],"dates":["2026-12-25"]}})");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->dump(), R"({"ok":true})");
  auto created = stored();
  ASSERT_EQ(created.size(), 1u);
  // The id is panel- followed by the pipeline's id, and the name is the pipeline's id because the
  // body gives none.
  EXPECT_EQ(created[0].id, "panel-orders");
  EXPECT_EQ(created[0].pipeline_id, "orders");
  EXPECT_EQ(created[0].name, "orders");
  EXPECT_EQ(created[0].plan_id, "nightly");
  // The body says nothing of misfire or catchup, so these are the values a newly created schedule
  // starts with.
  EXPECT_EQ(created[0].misfire, MisfirePolicy::Skip);
  EXPECT_EQ(created[0].catchup, (Bounds{31, 45}));

  // The scheduler's bookkeeping on the stored schedule: kept by an update, except the next run.
  Schedule seeded = created[0];
  seeded.last_run_status = "ok";
  seeded.last_run_duration_ms = 1234;
  seeded.last_run_error = "earlier";
  seeded.last_run_at = UtcTime(std::chrono::seconds(1'700'000'000));
  seeded.next_run_at = UtcTime(std::chrono::seconds(1'800'000'000));
  seeded.misfire = MisfirePolicy::All;
  seeded.catchup = Bounds{3, 4};
  ASSERT_TRUE(save_schedules(ws(), {seeded}));

  // Plan, zone and exclusions are left out and must stay. The timing is replaced as a whole: 2
  // minutes become an interval of 120 seconds, and the old cron expression is gone although the
  // body does not mention it.
  ASSERT_TRUE(upsert(R"({"id":"orders","enabled":false,"intervalMinutes":2})"));
  auto updated = stored();
  ASSERT_EQ(updated.size(), 1u);
  Schedule expected = seeded;
  expected.enabled = false;
  expected.kind = IntervalKind{120};
  // The stored next run belonged to the earlier timing, so it must not outlive the change to an
  // interval.
  expected.next_run_at.reset();
  // Comparing the whole schedule catches the loss of a field that nobody listed here.
  EXPECT_EQ(updated[0], expected);

  // Present but blank or of another type: the zone and the plan are removed.
  ASSERT_TRUE(upsert(R"({"id":"orders","enabled":true,"intervalMinutes":2,"timezone":"  ","planId":5})"));
  updated = stored();
  EXPECT_EQ(updated[0].timezone, std::nullopt);
  EXPECT_EQ(updated[0].plan_id, std::nullopt);
  // The last body does not name exclude, so the calendar from the first request is still there
  // after two updates. Leaving a key out keeps its value, while sending it blank removes it.
  EXPECT_EQ(updated[0].exclude.weekdays, std::vector<std::string>{"sunday"});
}

TEST_F(ScheduleUpsert, FileWatchScheduleIsNeverTheOneUpdated) {
  // This schedule names the same pipeline as the requests below, so a search by pipeline alone
  // would find it and overwrite its kind.
  Schedule watch;
  watch.id = "watch-orders";
  watch.pipeline_id = "orders";
  watch.name = "orders";
  watch.kind = FileWatchKind{"inbox", false};
  ASSERT_TRUE(save_schedules(ws(), {watch}));
  ASSERT_TRUE(upsert(R"({"id":"orders","enabled":true,"intervalSeconds":30})"));
  // The first request adds a schedule beside the watch, and the second must find that one again.
  // The result is two entries with 40 seconds in the second, not three entries.
  ASSERT_TRUE(upsert(R"({"id":"orders","enabled":true,"intervalSeconds":40})"));
  auto schedules = stored();
  ASSERT_EQ(schedules.size(), 2u);
  // The watch keeps both its content and its place; the new schedule is added after it.
  EXPECT_EQ(schedules[0], watch);
  EXPECT_EQ(schedules[1].id, "panel-orders");
  EXPECT_EQ(schedules[1].kind, ScheduleKind(IntervalKind{40}));
}

TEST_F(ScheduleUpsert, UnreadableStoreIsReportedAndKept) {
  // If an unreadable store were taken for an empty one, saving would replace it with a list of
  // just the new schedule. The request has to fail and leave the text as it was.
  e2e::write_text(schedules_path(ws()), "{not json");
  auto answer = upsert(R"({"id":"orders","enabled":true,"intervalSeconds":30})");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("write schedules: Parse schedules.json")) << answer.error();
  EXPECT_EQ(e2e::read_text(schedules_path(ws())), "{not json");
}

// A schedule runs on the server's word, which runs only deployed pipelines: one that names a
// pipeline that is not deployed, or none at all, is refused naming it, and nothing is written;
// one that fires a plan is judged by the plan's own pipelines.
TEST_F(ScheduleUpsert, ASchedulePipelineMustBeDeployed) {
  // Neither file lies in the pipelines folder, so both can be found by their id but are not
  // deployed. The id rows leads to out/rows.json, which is the path the refusal names.
  e2e::write_text(ws() / "out" / "rows.json", R"({"nodes": [], "edges": []})");
  e2e::write_text(ws() / "daily.json", R"({"nodes": [], "edges": []})");
  struct Case {
    const char* name;
    const char* body;
    const char* error;
  };
  // Found but not deployed and not found at all give different texts. Being disabled makes no
  // difference: daily is refused although it would not run yet.
  const std::vector<Case> cases = {
      {"written_by_a_run", R"({"id":"rows","cron":"0 9 * * 1"})",
       "schedule rows: out/rows.json is not a deployed pipeline (one in the pipelines folder, or deployed by an "
       "admin), and a schedule runs only what is deployed"},
      {"disabled_too", R"({"id":"daily","enabled":false})",
       "schedule daily: daily.json is not a deployed pipeline (one in the pipelines folder, or deployed by an admin), "
       "and a schedule runs only what is deployed"},
      {"no_such_pipeline", R"({"id":"ghost","cron":"0 9 * * 1"})",
       "schedule ghost: no pipeline of this workspace is ghost, and a schedule runs only a deployed pipeline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = upsert(c.body);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.error);
  }
  // Nothing was saved before these cases, so a single write by any of them would have created the
  // file.
  EXPECT_FALSE(fs::exists(schedules_path(ws())));
  // Deployed by an admin as it stands, it is saved; a plan's schedule is judged by the plan.
  ASSERT_TRUE(record_deployed_pipeline(ws(), ws() / "daily.json", e2e::read_text(ws() / "daily.json")));
  // The pipeline refused above is accepted once its present text is on record as deployed; the
  // file itself has not moved.
  EXPECT_TRUE(upsert(R"({"id":"daily","cron":"0 9 * * 1"})"));
  // No pipeline called ghost exists even now. With a planId in the body, the check on the
  // schedule's own pipeline no longer applies.
  EXPECT_TRUE(upsert(R"({"id":"ghost","cron":"0 9 * * 1","planId":"nightly"})"));
  EXPECT_EQ(stored().size(), 2u);
}

}  // namespace
}  // namespace sorbel
