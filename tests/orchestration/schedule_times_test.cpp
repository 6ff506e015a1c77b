/*
 * Tests the path from a schedule's cron text to the next instant it fires. They follow that path
 * in stages: normalize_cron_expr yields a seconds-first text, CronExpression parses that form and
 * steps through local times that carry no zone, and next_schedule_times takes the raw text and
 * adds a zone and exclusions. Most cases sit in tables whose loops name the failing input.
 * Refusals come back as values, and several tests compare their wording exactly, so changing a
 * message means changing these expectations too.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>


#include "engine/orchestration/schedules/cron_expression.h"
#include "engine/orchestration/schedules/schedule_times.h"
#include "tests/support/without_bridges.h"

namespace sorbel {
namespace {

using namespace std::chrono;

// The clock parts are added as durations rather than checked as fields, so h = 24 would give
// midnight of the next day.
sys_seconds utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// A googletest ASSERT cannot be used in a function that returns a value, so a bad name is recorded
// with EXPECT and the caller carries on with a default zone in a test that has already failed.
ScheduleZone zone(std::string_view name) {
  auto z = parse_time_zone(name);
  EXPECT_TRUE(z.has_value()) << name;
  return z.value_or(ScheduleZone{});
}

// Five fields gain a leading "0" for seconds, and their weekday numbers move from Sunday = 0 to
// Sunday = 1. Six or seven fields come back unchanged, outer spaces and tabs included, and any
// other count gives nullopt.
TEST(CronNormalize, RewritesFiveFieldsAndKeepsSixAndSevenAsWritten) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // The range 1-5/2 covers days 1, 3 and 5 and so becomes 2,4,6. Both 0 and 7 mean Sunday: the
  // list 0,7 keeps both as 1,1, while the range 0-7 names Sunday once. A backward range, an 8 or a
  // zero step passes through unshifted.
  const std::vector<Case> cases = {
      {"*/15 * * * *", "0 */15 * * * *"},
      {"  30   9 * * 1-5 ", "0 30 9 * * 2,3,4,5,6"},
      {"30 9 * * 1-5", "0 30 9 * * 2,3,4,5,6"},
      {"0 0 * * 0,7", "0 0 0 * * 1,1"},
      {"0 0 * * 0-7", "0 0 0 * * 1,2,3,4,5,6,7"},
      {"0 0 * * 1-5/2", "0 0 0 * * 2,4,6"},
      {"0 0 * * 6-1", "0 0 0 * * 6-1"},
      {"0 0 * * 8", "0 0 0 * * 8"},
      {"0 0 * * MON-FRI", "0 0 0 * * MON-FRI"},
      {"0 0 * * *", "0 0 0 * * *"},
      {"0 0 * * */2", "0 0 0 * * */2"},
      {"0 0 * * 5/2", "0 0 0 * * 5/2"},
      {"0 0 * * 1-5/0", "0 0 0 * * 1-5/0"},
      {" 0  0 12 * * ? ", " 0  0 12 * * ? "},
      {"\t0 0 12 * * ? 2030  ", "\t0 0 12 * * ? 2030  "},
      {"0 12 * *", std::nullopt},
      {"0 0 12 * * ? 2030 x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_cron_expr(c.in), c.out) << c.in;
}

// The search is strictly after the given time: starting at noon on 1 January 2029, an expression
// that names only that instant yields nullopt. Dates that cannot occur, such as 30 February, must
// also end in nullopt instead of searching forever.
TEST(CronExpression, WalksTheTimesTheGrammarNames) {
  struct Case {
    std::string expr;  // seconds-first form
    sys_seconds after;
    std::optional<sys_seconds> next;
  };
  // In the second case the start is Saturday 31 January 2026. February is not named and 1 March is
  // a Sunday, so the answer is Monday 2 March at 09:00.
  const std::vector<Case> cases = {
      {"0 */15 * * * *", utc(2026, 1, 1, 10, 7), utc(2026, 1, 1, 10, 15)},
      {"0 0 9 ? JAN,MAR MON-FRI", utc(2026, 1, 31, 12), utc(2026, 3, 2, 9)},
      {"30 5 4 * * *", utc(2026, 12, 31, 23, 59, 59), utc(2027, 1, 1, 4, 5, 30)},
      {"0 0 0 29 2 ?", utc(2025, 1, 1), utc(2028, 2, 29)},
      // A day must satisfy both day fields: the 13th that is a Friday.
      {"0 0 0 13 * FRI", utc(2026, 1, 1), utc(2026, 2, 13)},
      {"0 0 12 1 1 ? 2027-2029/2", utc(2026, 6, 1), utc(2027, 1, 1, 12)},
      {"0 0 12 1 1 ? 2029", utc(2029, 1, 1, 12), std::nullopt},
      {"0 0 0 1 1 ? 2020", utc(2026, 1, 1), std::nullopt},
      {"0 0 0 30 2 *", utc(2026, 1, 1), std::nullopt},
      {"0 0 0 31 4,6,9,11 ?", utc(2026, 1, 1), std::nullopt},
      {"59 59 23 31 12 ?", utc(2026, 12, 31, 23, 59, 58), utc(2026, 12, 31, 23, 59, 59)},
  };
  for (const Case& c : cases) {
    auto expr = CronExpression::parse(c.expr);
    ASSERT_TRUE(expr) << c.expr << ": " << expr.error();
    // The expression knows no zone, so the same count of seconds is relabelled as local time here
    // and turned back below. No offset is applied in either direction.
    auto next = expr->next_after(local_seconds{c.after.time_since_epoch()});
    std::optional<sys_seconds> got;
    if (next) {
      got = sys_seconds{next->time_since_epoch()};
      // next_after and matches must agree: a time found by the search has to satisfy the
      // expression itself.
      EXPECT_TRUE(expr->matches(*next)) << c.expr;
    }
    EXPECT_EQ(got, c.next) << c.expr;
  }
}

// Weekdays run from 1 to 7 in this form, so both 0 and 8 are refused, although five-field text may
// use 0. The number with twenty nines does not fit in 64 bits and must be refused, not wrapped
// into range.
TEST(CronExpression, RefusesWhatIsOutOfRangeOrMalformed) {
  for (std::string_view bad : {"60 * * * * *", "0 60 * * * *", "0 0 24 * * *", "0 0 0 0 * *",
                               "0 0 0 32 * *", "0 0 0 * 13 *", "0 0 0 * * 8", "0 0 0 * * 0",
                               "0 0 0 * * * 1969", "0 0 0 * * * 2100", "*/0 * * * * *",
                               "0 5-1 * * * *", "0 1,,2 * * * *", "0 99999999999999999999 * * * *",
                               "0 0 0 * FOO *", "0 0 0 ? * * *x", "0 0 0 * * ? ?", "0 -1 * * * *",
                               "0 0 0 * * *-", "0 0 0 * * * /", "0 0 ? * * *"}) {
    EXPECT_FALSE(CronExpression::parse(bad)) << bad;
  }
  // The message names the field at fault, and for a bad value also the value and the permitted
  // range.
  auto refused = CronExpression::parse("*/0 * * * * *");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "seconds step must be at least 1");
  refused = CronExpression::parse("0 61 * * * *");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "minutes value 61 is out of range 0-59");
}

TEST(ScheduleZones, ResolvesNamesOnlyFromTheZoneTable) {
  EXPECT_TRUE(parse_time_zone("Europe/Brussels"));
  EXPECT_TRUE(parse_time_zone("  America/New_York "));
  // Blank text counts as no name at all, so it gives the same result as nullopt.
  EXPECT_EQ(parse_time_zone("   "), parse_time_zone(std::nullopt));
  EXPECT_EQ(parse_time_zone(""), parse_time_zone(std::nullopt));
  // Names are case-sensitive, and path-like text must not resolve even where it would lead to a
  // real file, as "Europe/../Europe/Brussels" could.
  for (std::string_view name : {"europe/brussels", "../../../etc/passwd", "/etc/localtime",
                                "Europe/../Europe/Brussels", "posix/Europe/Brussels", "zone.tab"}) {
    auto z = parse_time_zone(name);
    ASSERT_FALSE(z) << name;
  }
  // The message quotes the name without its outer spaces, unlike the cron refusals, which keep
  // them.
  EXPECT_EQ(parse_time_zone(" europe/brussels ").error(),
            "unknown time zone europe/brussels. Use an IANA name such as Europe/Brussels or "
            "America/New_York, or leave it unset to use the machine's own zone.");
}

TEST(ScheduleTimes, PlacesWallClockTimesInTheZone) {
  struct Case {
    std::string cron;
    std::string zone;
    Exclusions exclusions;
    sys_seconds after;
    // An empty value means the expression has no further time. That is a successful answer,
    // distinct from a refusal.
    std::optional<NextFire> next;
  };
  // Brussels is at UTC+2 from 30 March 2025, so 09:00 that day is 07:00 UTC. In the case starting
  // at 01:00 UTC on 26 October, the second 02:30 is still ahead at 01:30 UTC, yet the answer is
  // the 27th because that wall-clock time has had its one firing.
  const std::vector<Case> cases = {
      {"0 9 * * *", "Europe/Brussels", {}, utc(2025, 3, 30), NextFire{"2025-03-30 09:00:00", utc(2025, 3, 30, 7)}},
      // Clocks go forward at 02:00: 02:30 does not exist that day.
      {"30 2 * * *", "Europe/Brussels", {}, utc(2025, 3, 29, 12), NextFire{"2025-03-31 02:30:00", utc(2025, 3, 31, 0, 30)}},
      // Clocks go back at 03:00: 02:30 happens twice and fires once, at summer time.
      {"30 2 * * *", "Europe/Brussels", {}, utc(2025, 10, 25, 12), NextFire{"2025-10-26 02:30:00", utc(2025, 10, 26, 0, 30)}},
      {"30 2 * * *", "Europe/Brussels", {}, utc(2025, 10, 26, 0, 30), NextFire{"2025-10-27 02:30:00", utc(2025, 10, 27, 1, 30)}},
      {"30 2 * * *", "Europe/Brussels", {}, utc(2025, 10, 26, 1, 0), NextFire{"2025-10-27 02:30:00", utc(2025, 10, 27, 1, 30)}},
      {"0 0 12 1 1 ? 2020", "UTC", {}, utc(2025, 1, 1), std::nullopt},
      {"0 0 30 2 *", "UTC", {}, utc(2025, 1, 1), std::nullopt},
      // Exclusions use the local date: 23:30 in New York on Friday is Saturday in UTC.
      {"30 23 * * *", "America/New_York", {{"saturday"}, {}}, utc(2026, 1, 2, 12), NextFire{"2026-01-02 23:30:00", utc(2026, 1, 3, 4, 30)}},
      {"30 23 * * *", "America/New_York", {{" FRI "}, {"2026-01-03"}}, utc(2026, 1, 2, 12), NextFire{"2026-01-04 23:30:00", utc(2026, 1, 5, 4, 30)}},
      // Entries that are no day name or no real date exclude nothing.
      {"0 9 * * 1", "UTC", {{"tues", "someday"}, {"2026-13-01", "2026-02-30", "2026-01-05x"}}, utc(2026, 1, 1), NextFire{"2026-01-05 09:00:00", utc(2026, 1, 5, 9)}},
      {"0 9 * * 1", "UTC", {{}, {"2026-01-05"}}, utc(2026, 1, 1), NextFire{"2026-01-12 09:00:00", utc(2026, 1, 12, 9)}},
  };
  for (const Case& c : cases) {
    auto next = next_schedule_times(c.cron, zone(c.zone), c.exclusions, c.after);
    // The outer result says whether the text was accepted; only then may the inner optional be
    // compared.
    ASSERT_TRUE(next) << c.cron << ": " << next.error();
    EXPECT_EQ(*next, c.next) << c.cron << " in " << c.zone;
  }
}

TEST(ScheduleTimes, RefusalsCarryTheTextAsPassed) {
  const ScheduleZone utc_zone = zone("UTC");
  auto four = next_schedule_times(" 0 12 * * ", utc_zone, {}, utc(2026, 1, 1));
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error(), " 0 12 * *  is not a 5, 6 or 7 field cron expression");
  auto eight = next_schedule_times("0 0 12 * * ? 2030 1", utc_zone, {}, utc(2026, 1, 1));
  ASSERT_FALSE(eight);
  EXPECT_EQ(eight.error(), "0 0 12 * * ? 2030 1 is not a 5, 6 or 7 field cron expression");
  // The fault is in the first field as typed, but it is reported as minutes because the seconds
  // field was put in front. The quoted text is still the five-field original.
  auto step = next_schedule_times("*/0 * * * *", utc_zone, {}, utc(2026, 1, 1));
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error(), "cannot parse cron */0 * * * *: minutes step must be at least 1");
}

TEST(ScheduleTimes, GivesUpAfterExactly512Candidates) {
  const ScheduleZone utc_zone = zone("UTC");
  const std::string limit_text =
      "cron 0 9 * * 1 named no civil time that exists in this zone and is not excluded, within "
      "512 occurrences. An exclusion calendar that covers every day the expression names would "
      "look exactly like this.";
  // Each Monday is excluded, so no candidate can ever pass and only the limit ends the search.
  auto mondays = next_schedule_times("0 9 * * 1", utc_zone, {{"Monday"}, {}}, utc(2026, 1, 1));
  ASSERT_FALSE(mondays);
  EXPECT_EQ(mondays.error(), limit_text);

  // A daily expression with the next N days excluded: 511 leave the 512th candidate, 512 do not.
  auto excluded_days = [](int n) {
    Exclusions e;
    for (int i = 0; i < n; ++i) {
      // Days are added to a sys_days, which carries over month and year ends, and the sum is then
      // split back into calendar fields.
      year_month_day d{sys_days{year{2026} / 1 / 2} + days{i}};
      e.dates.push_back(fmt::format("{:04}-{:02}-{:02}", int(d.year()), unsigned(d.month()), unsigned(d.day())));
    }
    return e;
  };
  auto last = next_schedule_times("0 9 * * 1", utc_zone, excluded_days(0), utc(2026, 1, 1));
  ASSERT_TRUE(last);
  // Starting at noon on 1 January makes midnight on 2 January the first candidate, the same day
  // the exclusions begin. With 511 dates excluded, candidate 512 is 2 January plus 511 days, 28
  // May 2027.
  auto within = next_schedule_times("0 0 * * *", utc_zone, excluded_days(511), utc(2026, 1, 1, 12));
  ASSERT_TRUE(within) << within.error();
  ASSERT_TRUE(*within);
  EXPECT_EQ((*within)->at, sys_days{year{2026} / 1 / 2} + days{511});
  auto beyond = next_schedule_times("0 0 * * *", utc_zone, excluded_days(512), utc(2026, 1, 1, 12));
  ASSERT_FALSE(beyond);
  EXPECT_NE(beyond.error().find("within 512 occurrences"), std::string::npos);
}

// Resolves a zone: what it gives.
std::string resolve_zone() {
  // Both outcomes are flattened to one string, so a zone that resolves unexpectedly shows up as
  // "resolved" in the comparison.
  auto zone = parse_time_zone("Europe/Brussels");
  return zone ? "resolved" : zone.error();
}

// Even a valid zone name must fail with a readable error when the time zone module cannot be
// loaded, and that error has to name the module's file.
TEST(ScheduleZoneBridgeMissing, TheZoneIsRefusedNamingTheModule) {
  testing_util::expect_without_bridges(resolve_zone, "tz support could not be loaded: .*sorbel-tz.so");
}

}  // namespace
}  // namespace sorbel
