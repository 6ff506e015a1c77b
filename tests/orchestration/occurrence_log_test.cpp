/*
 * Pins the exact text of the occurrence log and the choice of what happens to occurrences that
 * fell due while nothing was deciding them. The log tests build occurrences, append them to a file
 * in a scratch workspace and read the text back, so writer and reader are held to one line format.
 * The catch-up tests start from a last decided time, the kind of value latest_decided_occurrences
 * gives per schedule, and compare the plan's fired and skipped lists with hand-worked ones. Times
 * are built in UTC, which keeps the expected values independent of the machine's zone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "engine/orchestration/schedules/occurrence_log.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

using namespace std::chrono;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

sys_seconds at_utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi};
}

// value() throws if "UTC" does not parse, so a case can't go on with some other zone.
ScheduleZone utc_zone() { return parse_time_zone("UTC").value(); }

TEST(OccurrenceLog, WritesCompactLinesInKeyOrderAndReadsThemBack) {
  ScratchDir ws;
  // Brussels moved to summer time early on this day, so 09:00 there is UTC+2 and the instant is
  // 07:00 UTC. A day earlier the same wall time would have been 08:00 UTC.
  const NextFire brussels_nine{"2025-03-30 09:00:00", at_utc(2025, 3, 30, 7)};
  Occurrence fired = build_occurrence("orders", brussels_nine, std::string("Europe/Brussels"),
                                      {DecisionKind::Fired, {}}, std::nullopt, "2025-03-30T07:00:00.250+00:00");
  // The id depends on the schedule id and the scheduled time, the two arguments occurrence_id
  // takes below. The literal pins that derivation: a change to it would give the same occurrence a
  // new id beside log lines already written.
  EXPECT_EQ(fired.occurrenceId, "occ-8d7b76df9e024390");
  // An empty local text and no zone: both keys must be left out of the line, not written as empty
  // or null. The reason and run id, absent from the fired occurrence, appear instead.
  Occurrence skipped = build_occurrence("orders", {"", at_utc(2025, 3, 31, 7)}, std::nullopt,
                                        {DecisionKind::Skipped, std::string(kMisfireSkipReason)},
                                        std::string("run-1"), "2025-03-31T08:00:00+00:00");
  EXPECT_EQ(occurrence_line(fired),
            R"({"occurrenceId":"occ-8d7b76df9e024390","scheduleId":"orders","scheduledFor":"2025-03-30T07:00:00+00:00",)"
            R"("local":"2025-03-30 09:00:00","timezone":"Europe/Brussels","decision":"fired","decidedAt":"2025-03-30T07:00:00.250+00:00"})");
  EXPECT_EQ(occurrence_line(skipped),
            R"({"occurrenceId":")" + occurrence_id("orders", "2025-03-31T07:00:00+00:00") +
                R"(","scheduleId":"orders","scheduledFor":"2025-03-31T07:00:00+00:00","decision":"skipped",)"
                R"("reason":"overdue, and this schedule's misfire policy is skip","runId":"run-1","decidedAt":"2025-03-31T08:00:00+00:00"})");

  // A torn last line (a writer that stopped half-way) is ended before the next line.
  std::filesystem::create_directories(ws.path() / ".sorbel");
  // The fragment has no newline. Without one added first, the fired line would be glued to it and
  // both would be unreadable.
  write_file(occurrences_log_path(ws.path()), R"({"occurrenceId":"occ-1","scheduleId":"orders","sch)");
  ASSERT_TRUE(append_occurrence(ws.path(), fired));
  ASSERT_TRUE(append_occurrence(ws.path(), skipped));
  const std::string text = read_file(occurrences_log_path(ws.path()));
  // Everything after the first newline is exactly the two new lines, so the second append, finding
  // a finished line, adds no blank one.
  EXPECT_EQ(text.substr(text.find('\n') + 1), occurrence_line(fired) + "\n" + occurrence_line(skipped) + "\n");
  EXPECT_EQ(read_occurrences(text), (std::vector<Occurrence>{fired, skipped}));
}

TEST(OccurrenceLog, PassesOverLinesThatAreNotOccurrences) {
  // An unknown key such as "extra" does not spoil a line, and an excluded decision needs no
  // reason.
  const std::string good = R"({"occurrenceId":"occ-a","scheduleId":"s","scheduledFor":"2026-01-01T10:00:00+00:00","decision":"excluded","decidedAt":"x","extra":1})";
  // Dropped here are blank lines, a skip without a reason (occ-b), an unknown decision (occ-c), a
  // repeated key (occ-d), a missing decidedAt (occ-e), text after the object (occ-f), JSON that is
  // no occurrence, and a byte that is not UTF-8 (occ-j). What stays is occ-a, occ-g, occ-h and
  // occ-i.
  const std::string text =
      good + "\n\n   \n" +
      R"({"occurrenceId":"occ-b","scheduleId":"s","scheduledFor":"2026-01-02T10:00:00+00:00","decision":"skipped","decidedAt":"x"})" "\n" +
      R"({"occurrenceId":"occ-c","scheduleId":"s","scheduledFor":"2026-01-03T10:00:00+00:00","decision":"maybe","decidedAt":"x"})" "\n" +
      R"({"occurrenceId":"occ-d","scheduleId":"s","scheduleId":"t","scheduledFor":"2026-01-04T10:00:00+00:00","decision":"fired","decidedAt":"x"})" "\n" +
      R"({"occurrenceId":"occ-e","scheduleId":"s","scheduledFor":"2026-01-05T10:00:00+00:00","decision":"fired"})" "\n" +
      R"({"occurrenceId":"occ-f","scheduleId":"s","scheduledFor":"2026-01-06T10:00:00+00:00","decision":"fired","decidedAt":"x"} x)" "\n" +
      "[1,2]\nnot json\n" +
      R"({"occurrenceId":"occ-g","scheduleId":"s","scheduledFor":"2026-01-07 09:00:00-01:00","decision":"fired","decidedAt":"x"})" "\n" +
      R"({"occurrenceId":"occ-h","scheduleId":"s ","scheduledFor":"2027-01-01T10:00:00+00:00","decision":"fired","decidedAt":"x"})" "\n" +
      R"({"occurrenceId":"occ-i","scheduleId":"s","scheduledFor":"someday","decision":"fired","decidedAt":"x"})" "\n" +
      "{\"occurrenceId\":\"occ-j\",\"scheduleId\":\"s\",\"scheduledFor\":\"2028-01-01T10:00:00+00:00\","
      "\"decision\":\"fired\",\"decidedAt\":\"x\xff\"}";
  auto read = read_occurrences(text);
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[0].decision.kind, DecisionKind::Excluded);
  EXPECT_EQ(read[1].occurrenceId, "occ-g");
  // occ-i is a readable line, but "someday" is no time, so it can't count as the latest. Had occ-j
  // been accepted, "s" would stand at 2028.
  auto latest = latest_decided_occurrences(text);
  // 09:00 at offset -01:00 is 10:00 UTC. The offset is applied, and a space is accepted in place
  // of the T.
  EXPECT_EQ(latest.at("s"), at_utc(2026, 1, 7, 10));
  // Schedule ids are compared as they stand: "s " with its trailing space is a schedule of its
  // own.
  EXPECT_EQ(latest.at("s "), at_utc(2027, 1, 1, 10));
  EXPECT_EQ(latest.size(), 2u);
}

struct CatchupCase {
  std::string name;
  std::string cron;
  MisfirePolicy policy;
  // The first number limits how many occurrences are kept, the second their age in days. Left as
  // {}, the defaults of 31 and 45 apply.
  Bounds bounds;
  // The last decided time is itself excluded: with 09:00 here and an hourly cron, the first
  // overdue occurrence is 10:00.
  std::optional<sys_seconds> last;
  sys_seconds now;
  // Holds what the policy turned down, with its reason. Occurrences cut by the bounds appear in
  // neither list.
  std::vector<std::pair<sys_seconds, std::string>> skipped;
  std::vector<sys_seconds> fired;
};

TEST(OccurrenceCatchup, DecidesOverdueOccurrencesByPolicyAndBounds) {
  const sys_seconds now = at_utc(2026, 3, 10, 12, 30);
  const std::string skip(kMisfireSkipReason);
  const std::string superseded(kSupersededReason);
  std::vector<sys_seconds> newest_31;
  // Day 10 after 29 January is 8 February and day 40 is 10 March, which makes 31 entries, oldest
  // first.
  for (int d = 10; d <= 40; ++d) newest_31.push_back(at_utc(2026, 1, 29, 6) + days{d});
  // In "age cuts" the limit is 2 days before 10 March 07:00, that is 8 March 07:00. The 06:00 run
  // of 8 March falls just outside it, leaving 9 and 10 March. In "past year" the cron has no
  // occurrence after the last one, which gives an empty plan and not an error.
  const std::vector<CatchupCase> cases = {
      {"no decision yet", "0 * * * *", MisfirePolicy::All, {}, std::nullopt, now, {}, {}},
      {"skip", "0 * * * *", MisfirePolicy::Skip, {}, at_utc(2026, 3, 10, 9), now,
       {{at_utc(2026, 3, 10, 10), skip}, {at_utc(2026, 3, 10, 11), skip}, {at_utc(2026, 3, 10, 12), skip}}, {}},
      {"latest", "0 * * * *", MisfirePolicy::Latest, {}, at_utc(2026, 3, 10, 9), now,
       {{at_utc(2026, 3, 10, 10), superseded}, {at_utc(2026, 3, 10, 11), superseded}}, {at_utc(2026, 3, 10, 12)}},
      {"all", "0 * * * *", MisfirePolicy::All, {}, at_utc(2026, 3, 10, 9), now, {},
       {at_utc(2026, 3, 10, 10), at_utc(2026, 3, 10, 11), at_utc(2026, 3, 10, 12)}},
      // 40 overdue days within 45: the newest 31 fire, the 9 oldest are dropped.
      {"40 daily", "0 6 * * *", MisfirePolicy::All, {}, at_utc(2026, 1, 29, 6), at_utc(2026, 3, 10, 7), {}, newest_31},
      {"age 0", "0 * * * *", MisfirePolicy::All, {31, 0}, at_utc(2026, 3, 10, 9), now, {}, {}},
      {"age cuts", "0 6 * * *", MisfirePolicy::All, {31, 2}, at_utc(2026, 1, 1, 6), at_utc(2026, 3, 10, 7), {},
       {at_utc(2026, 3, 9, 6), at_utc(2026, 3, 10, 6)}},
      // An age beyond every representable date is no cut-off, never a failure.
      {"age huge", "0 * * * *", MisfirePolicy::All, {2, std::numeric_limits<std::uint64_t>::max()},
       at_utc(2026, 3, 10, 9), now, {}, {at_utc(2026, 3, 10, 11), at_utc(2026, 3, 10, 12)}},
      {"runs huge", "0 * * * *", MisfirePolicy::Latest, {std::numeric_limits<std::uint64_t>::max(), 45},
       at_utc(2026, 3, 10, 10), now, {{at_utc(2026, 3, 10, 11), superseded}}, {at_utc(2026, 3, 10, 12)}},
      {"runs 0", "0 * * * *", MisfirePolicy::All, {0, 45}, at_utc(2026, 3, 10, 9), now, {}, {}},
      {"past year", "0 0 0 1 1 ? 2020", MisfirePolicy::All, {}, at_utc(2020, 1, 1), now, {}, {}},
  };
  for (const CatchupCase& c : cases) {
    CatchupRequest request{c.cron, nullptr, utc_zone(), {}, c.policy, c.bounds, UtcTime{c.now}, std::nullopt};
    auto plan = decide_catchup(request, c.last);
    ASSERT_TRUE(plan) << c.name << ": " << plan.error();
    std::vector<std::pair<sys_seconds, std::string>> skipped;
    for (const auto& [fire, reason] : plan->skipped) skipped.emplace_back(fire.at, reason);
    std::vector<sys_seconds> fired;
    for (const NextFire& fire : plan->to_fire) fired.push_back(fire.at);
    EXPECT_EQ(skipped, c.skipped) << c.name;
    EXPECT_EQ(fired, c.fired) << c.name;
  }
}

TEST(OccurrenceCatchup, StopsBeforeThePendingOccurrenceAndReportsRefusals) {
  // The final field is the pending occurrence, and it is an exclusive end. 12:00 is already past
  // at 12:30, yet only 10:00 and 11:00 may fire, or the pending one would run twice.
  CatchupRequest request{"0 * * * *", nullptr, utc_zone(), {}, MisfirePolicy::All, {}, UtcTime{at_utc(2026, 3, 10, 12, 30)},
                         at_utc(2026, 3, 10, 12)};
  auto plan = decide_catchup(request, at_utc(2026, 3, 10, 9));
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->to_fire.size(), 2u);
  EXPECT_EQ(plan->to_fire.back().at, at_utc(2026, 3, 10, 11));

  // The exclusion covers every day this cron can fire on. The search gives up after 512
  // occurrences and the caller gets that as an error, not as an empty plan.
  CatchupRequest refused{"0 9 * * 1", nullptr, utc_zone(), {{"monday"}, {}}, MisfirePolicy::All, {}, UtcTime{at_utc(2026, 3, 10)},
                         std::nullopt};
  auto failed = decide_catchup(refused, at_utc(2026, 3, 1));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("within 512 occurrences"), std::string::npos);
}

}  // namespace
}  // namespace sorbel
