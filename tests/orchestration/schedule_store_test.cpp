/*
 * Checks the schedule file from both sides: what loading accepts, fills in or refuses, and what
 * saving writes back, compared as exact text. Tests that touch the file use a scratch directory of
 * their own, write schedules.json there and load it. Loading is strict about structure but lets a
 * value such as a zero interval through; check_schedule_input is the separate step for those and
 * works on one Schedule in memory. The exclusion checks need no file and cover day names, dates
 * and the reason given for an excluded day.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/orchestration/schedules/schedule_store.h"
#include "engine/orchestration/schedules/schedule_times.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// Every key of a schedule, in the written order, with "Z" times.
const char* const kFullScheduleFile = R"([
  {
    "id": "2f1e4c1a-9f53-4c47-9a43-0d6a3a1c2b10",
    "pipeline_id": "orders",
    "name": "Nightly orders",
    "enabled": false,
    "plan_id": "nightly",
    "kind": {
      "type": "cron",
      "expr": "0 6 * * *"
    },
    "timezone": "Europe/Brussels",
    "exclude": {
      "weekdays": [
        "Sunday"
      ],
      "dates": [
        "2026-12-25"
      ]
    },
    "misfire": "latest",
    "catchup": {
      "maxCatchupRuns": 5,
      "maxCatchupAgeDays": 7
    },
    "last_run_at": "2026-03-01T06:00:00.250Z",
    "last_run_status": "error",
    "last_run_duration_ms": 1234,
    "last_run_error": "boom \"quoted\"",
    "next_run_at": "2026-03-02T05:00:00Z"
  },
  {
    "id": "b",
    "pipeline_id": "watch",
    "name": "Watcher",
    "enabled": true,
    "kind": {
      "type": "file_watch",
      "path": "in/",
      "recursive": true
    },
    "misfire": "all",
    "catchup": {
      "maxCatchupRuns": 31,
      "maxCatchupAgeDays": 45
    },
    "last_run_at": null,
    "last_run_status": null,
    "last_run_duration_ms": null,
    "last_run_error": null,
    "next_run_at": null
  }
])";

TEST(ScheduleStore, RoundTripsTheFileByteForByte) {
  ScratchDir ws;
  write_file(schedules_path(ws.path()), kFullScheduleFile);
  auto loaded = load_schedules(ws.path());
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].misfire, MisfirePolicy::Latest);
  // The remainder after whole seconds is the fraction, so .250 in the file must survive as 250 ms.
  // Losing it on load would also break the byte comparison after the save.
  EXPECT_EQ((*loaded)[0].last_run_at->time_since_epoch() % std::chrono::seconds{1},
            std::chrono::milliseconds{250});
  ASSERT_TRUE(save_schedules(ws.path(), *loaded));
  EXPECT_EQ(read_file(schedules_path(ws.path())), kFullScheduleFile);
  // A second save over the file just written has to give the same bytes, so saving neither appends
  // nor depends on what was there before.
  ASSERT_TRUE(save_schedules(ws.path(), *loaded));
  EXPECT_EQ(read_file(schedules_path(ws.path())), kFullScheduleFile);
}

TEST(ScheduleStore, FillsDefaultsAndWritesThemBack) {
  ScratchDir ws;
  // The keys are out of order, with `seconds` even ahead of the `type` that gives it meaning, so
  // the reader cannot rely on position. The time has an offset: 07:00 at +01:00 is written back as
  // 06:00Z.
  write_file(schedules_path(ws.path()),
             R"([{"kind": {"seconds": 0, "type": "interval"}, "name": "n", "pipeline_id": "p", "id": "a",
                 "plan_id": null, "timezone": null, "last_run_at": "2026-03-01T07:00:00+01:00"}])");
  auto loaded = load_schedules(ws.path());
  ASSERT_TRUE(loaded) << loaded.error();
  const Schedule& s = loaded->at(0);
  EXPECT_TRUE(s.enabled);
  EXPECT_FALSE(s.plan_id);
  EXPECT_FALSE(s.timezone);
  EXPECT_EQ(s.exclude, Exclusions{});
  EXPECT_EQ(s.misfire, MisfirePolicy::Skip);
  EXPECT_EQ(s.catchup, (Bounds{31, 45}));
  // Zero seconds loads without complaint, although check_schedule_input refuses it. A stored
  // schedule with a bad value therefore does not make the whole file unreadable.
  EXPECT_EQ(s.kind, ScheduleKind{IntervalKind{0}});
  ASSERT_TRUE(save_schedules(ws.path(), *loaded));
  // Absent values are written in two ways: plan_id, timezone and empty exclusions are left out,
  // while the last_run and next_run keys are written as null. Defaults such as misfire and catchup
  // are spelled out.
  EXPECT_EQ(read_file(schedules_path(ws.path())), R"([
  {
    "id": "a",
    "pipeline_id": "p",
    "name": "n",
    "enabled": true,
    "kind": {
      "type": "interval",
      "seconds": 0
    },
    "misfire": "skip",
    "catchup": {
      "maxCatchupRuns": 31,
      "maxCatchupAgeDays": 45
    },
    "last_run_at": "2026-03-01T06:00:00Z",
    "last_run_status": null,
    "last_run_duration_ms": null,
    "last_run_error": null,
    "next_run_at": null
  }
])");
  ASSERT_TRUE(save_schedules(ws.path(), {}));
  EXPECT_EQ(read_file(schedules_path(ws.path())), "[]");
}

TEST(ScheduleStore, EmptyFilesAreNoSchedules) {
  ScratchDir ws;
  auto missing = load_schedules(ws.path());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  // An empty file and one with only white space count as an empty list, the same as a missing
  // file, rather than as a parse error.
  for (std::string text : {"[]", "", " \n\t "}) {
    write_file(schedules_path(ws.path()), text);
    auto loaded = load_schedules(ws.path());
    ASSERT_TRUE(loaded) << text;
    EXPECT_TRUE(loaded->empty());
  }
  write_file(schedules_path(ws.path()),
             R"([{"id":"a","pipeline_id":"p","name":"n","kind":{"type":"file_watch","path":"x"}}])");
  auto watch = load_schedules(ws.path());
  ASSERT_TRUE(watch) << watch.error();
  EXPECT_EQ(watch->at(0).kind, ScheduleKind{(FileWatchKind{"x", false})});
}

TEST(ScheduleStore, MalformedFilesFailTheWholeLoadWithThePosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The column is where the parser noticed the problem, counted from 1. A missing field is known
  // only at the closing brace, so the first case gives column 46, the end of the object; a
  // duplicate key is noticed at the end of its second name, column 15.
  const std::vector<Case> cases = {
      {"[\n  {\"id\": \"a\", \"pipeline_id\": \"p\", \"name\": \"n\"}\n]",
       "Parse schedules.json: missing field `kind` at line 2 column 46"},
      {R"([{"id":"a","pipeline_id":"p","name":"n","kind":{"type":"cron","expr":"* * * * *"},"catchup":{"maxCatchupRuns":3}}])",
       "Parse schedules.json: missing field `maxCatchupAgeDays` at line 1 column 112"},
      {R"([{"id":"a","pipeline_id":"p","name":"n","kind":{"type":"cron","expr":"* * * * *"},"misfire":"Latest"}])",
       "Parse schedules.json: unknown variant `Latest`, expected one of `skip`, `latest`, `all` at line 1 column 101"},
      {R"([{"id":"a","id":"b","pipeline_id":"p","name":"n","kind":{"type":"interval","seconds":1}}])",
       "Parse schedules.json: duplicate field `id` at line 1 column 15"},
      {R"([{"id":"a","pipeline_id":"p","name":"n","kind":{"type":"hourly"}}])",
       "Parse schedules.json: unknown variant `hourly`, expected one of `cron`, `interval`, `file_watch` at line 1 column 64"},
      {R"([{"id":"a","pipeline_id":"p","name":"n","enabled":null,"kind":{"type":"interval","seconds":1}}])",
       "Parse schedules.json: invalid type: null, expected a boolean at line 1 column 54"},
      {R"([] x)", "Parse schedules.json: trailing characters at line 1 column 4"},
  };
  ScratchDir ws;
  for (const Case& c : cases) {
    write_file(schedules_path(ws.path()), c.text);
    auto loaded = load_schedules(ws.path());
    ASSERT_FALSE(loaded) << c.text;
    EXPECT_EQ(loaded.error(), c.error);
  }
}

TEST(ScheduleStore, RecordsARunOutcomeOnEveryScheduleOfThePipeline) {
  ScratchDir ws;
  write_file(schedules_path(ws.path()), kFullScheduleFile);
  auto before = load_schedules(ws.path());
  ASSERT_TRUE(before);
  using namespace std::chrono;
  const UtcTime at{sys_days{year{2026} / 3 / 2} + hours{5} + milliseconds{7}};
  // The file also holds a schedule for another pipeline, "watch", which has to stay untouched. The
  // orders schedule is disabled and records the outcome all the same. Passing nullopt as the error
  // clears the "boom" left by the earlier run.
  ASSERT_TRUE(record_schedule_outcome(ws.path(), "orders", {at, "ok", 42, std::nullopt}));
  auto after = load_schedules(ws.path());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->at(0).last_run_at, at);
  EXPECT_EQ(after->at(0).last_run_status, "ok");
  EXPECT_EQ(after->at(0).last_run_duration_ms, 42u);
  EXPECT_FALSE(after->at(0).last_run_error);
  EXPECT_EQ(after->at(1), before->at(1));
  // The fraction is padded to three digits, so 7 ms is written as .007; without the padding it
  // would read back as 700 ms. Whole seconds get no fraction, as the full file above shows.
  EXPECT_NE(read_file(schedules_path(ws.path())).find("\"last_run_at\": \"2026-03-02T05:00:00.007Z\""), std::string::npos);

  // A broken store is reported and left as it is.
  write_file(schedules_path(ws.path()), "[{");
  auto broken = record_schedule_outcome(ws.path(), "orders", {at, "error", 1, std::string("boom")});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Parse schedules.json: ")) << broken.error();
  // Rewriting the file after a failed load would wipe out schedules that someone could still
  // repair by hand, so the text must be unchanged.
  EXPECT_EQ(read_file(schedules_path(ws.path())), "[{");
}

TEST(ScheduleStore, ChecksUserInputBeforeSaving) {
  struct Case {
    std::optional<std::string> timezone;
    Exclusions exclude;
    ScheduleKind kind;
    std::string error;  // empty: accepted
  };
  // The rows also fix the order of the checks. The fourth has a bad zone, a bad weekday and a zero
  // interval, and reports the zone; the fifth drops the zone and reports the weekday; the last has
  // just the interval left. A blank zone counts as none.
  const std::vector<Case> cases = {
      {std::string("Europe/Brussels"), {{"sun"}, {"2026-12-25"}}, CronKind{"30 9 * * 1-5"}, ""},
      {std::nullopt, {}, IntervalKind{1}, ""},
      {std::string("  "), {}, FileWatchKind{"in/", true}, ""},
      {std::string("Nowhere/City"), {{"tues"}}, IntervalKind{0},
       "unknown time zone Nowhere/City. Use an IANA name such as Europe/Brussels or America/New_York, or leave it "
       "unset to use the machine's own zone."},
      {std::nullopt, {{"tues"}}, IntervalKind{0}, "unknown weekday \"tues\". Use an English day name such as sunday."},
      {std::nullopt, {}, CronKind{"0 12 * *"}, "0 12 * * is not a 5, 6 or 7 field cron expression"},
      {std::nullopt, {}, CronKind{"0 0 0 * * 8"}, "cannot parse cron 0 0 0 * * 8: day of week value 8 is out of range 1-7"},
      {std::nullopt, {}, FileWatchKind{" ", false}, "Watch path is required"},
      {std::nullopt, {}, IntervalKind{0}, "Interval must be at least 1 second"},
  };
  for (const Case& c : cases) {
    Schedule s;
    s.id = "a";
    s.pipeline_id = "p";
    s.timezone = c.timezone;
    s.exclude = c.exclude;
    s.kind = c.kind;
    auto checked = check_schedule_input(s);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error);
  }
}

TEST(ScheduleExclusions, ValidatesDayNamesAndDates) {
  // Names are trimmed, matched in any letter case, accepted in full or as three letters, and may
  // repeat. 2028 is a leap year, so February 29 exists.
  EXPECT_TRUE(validate_exclusions({{" Sunday ", "SAT", "mon", "Sunday"}, {"2026-12-25", " 2028-02-29 "}}));
  struct Case {
    Exclusions exclusions;
    std::string error;
  };
  // Weekdays are checked before dates and the first bad entry is the one reported: the first row
  // has both "tues" and "bad" and names "tues". The entry is quoted with escapes, so x"y appears
  // as x\"y.
  const std::vector<Case> cases = {
      {{{"sunday", "tues"}, {"bad"}}, "unknown weekday \"tues\". Use an English day name such as sunday."},
      {{{"thurs"}, {}}, "unknown weekday \"thurs\". Use an English day name such as sunday."},
      {{{}, {"2026-02-30"}}, "unknown date \"2026-02-30\". Use YYYY-MM-DD, e.g. 2026-12-25."},
      {{{}, {"2026-12-25", "25.12.2026"}}, "unknown date \"25.12.2026\". Use YYYY-MM-DD, e.g. 2026-12-25."},
      {{{"x\"y"}, {}}, "unknown weekday \"x\\\"y\". Use an English day name such as sunday."},
  };
  for (const Case& c : cases) {
    auto checked = validate_exclusions(c.exclusions);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.error);
  }
  // Days count from Monday as 0 to Sunday as 6, unlike std::chrono::weekday, whose C encoding
  // starts with Sunday as 0.
  EXPECT_EQ(parse_weekday(" Monday "), 0);
  EXPECT_EQ(parse_weekday("SUN"), 6);
  EXPECT_FALSE(parse_weekday("tues"));

  using namespace std::chrono;
  const year_month_day saturday{year{2026} / 1 / 3};
  EXPECT_EQ(exclusion_reason({{"mon", " Saturday "}, {}}, saturday), "excluded weekday saturday");
  // Entries that validation would refuse are passed over here instead of stopping the search:
  // "tues" and month 13 match nothing, and the padded date after them is still found.
  EXPECT_EQ(exclusion_reason({{"tues"}, {"2026-13-01", " 2026-01-03 "}}, saturday), "excluded date 2026-01-03");
  EXPECT_FALSE(exclusion_reason({{"sunday"}, {"2026-01-04"}}, saturday));
}

}  // namespace
}  // namespace sorbel
