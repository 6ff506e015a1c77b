// Partition planning against the system's zone rules: clock changes in Europe/Brussels, period
// alignment, static keys, the refusals users see, and the partition backfill built from a file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/incremental/partition_plan.h"
#include "tests/support/without_bridges.h"

using namespace sorbel;
namespace fs = std::filesystem;

namespace {

// A pipeline's JSON is read into a PartitionDef by deserialize_partition_def, and plan_partitions
// turns that and two dates into consecutive windows with a key, a start, an end and parameters.
// plan_def and plan_ok unwrap those results for tests that expect success; plan_def throws when
// the block is absent or malformed, so tests of such blocks call the reader directly.
// create_partition_backfill takes the same path from a file on disk and adds the record around the
// windows. Expected offsets come from the system's zone rules, so the clock-change tests depend on
// those being present.
PartitionDef plan_def(const std::string& json) { return deserialize_partition_def(Json::parse(json)).value().value(); }

// On a refusal this records a failure but still returns, with an empty list, so callers assert the
// size before they index into it.
std::vector<PlannedPartition> plan_ok(const std::string& def, const char* from, const char* to) {
  auto plan = plan_partitions(plan_def(def), from, to);
  EXPECT_TRUE(plan) << (plan ? "" : plan.error());
  return plan ? *plan : std::vector<PlannedPartition>{};
}

const char* kBrusselsHours =
    R"({"partition": {"type": "time", "cadence": "hour", "timezone": "Europe/Brussels"}})";

TEST(PartitionPlan, BrusselsSpringForwardDayHas23Hours) {
  auto plan = plan_ok(kBrusselsHours, "2025-03-30", "2025-03-30");
  // Both dates are inclusive, so the same date twice means one local day, which here is an hour
  // short.
  ASSERT_EQ(plan.size(), 23u);
  EXPECT_EQ(plan[0].key, "2025-03-30T00");
  EXPECT_EQ(plan[0].start, "2025-03-30T00:00:00+01:00");
  EXPECT_EQ(plan[1].key, "2025-03-30T01");
  EXPECT_EQ(plan[1].end, "2025-03-30T03:00:00+02:00");  // 02:00 local never happens
  // The key follows local time, so T02 is skipped. From here on the index lags the hour by one,
  // and index 22 is hour 23.
  EXPECT_EQ(plan[2].key, "2025-03-30T03");
  EXPECT_EQ(plan[22].key, "2025-03-30T23");
  EXPECT_EQ(plan[22].end, "2025-03-31T00:00:00+02:00");
  // Starts and ends are compared as text, offset included, so the windows must join without gap or
  // overlap across the clock change as well.
  for (std::size_t i = 1; i < plan.size(); ++i) EXPECT_EQ(plan[i].start, plan[i - 1].end);
}

TEST(PartitionPlan, BrusselsFallBackDayHas25HoursWithDistinctKeys) {
  auto plan = plan_ok(kBrusselsHours, "2025-10-26", "2025-10-26");
  ASSERT_EQ(plan.size(), 25u);
  EXPECT_EQ(plan[1].key, "2025-10-26T01");
  // Hour 02 occurs twice, first at +02:00 and then at +01:00. Plain keys would collide, so these
  // two carry their offset, while the hours before and after keep the short form.
  EXPECT_EQ(plan[2].key, "2025-10-26T02+0200");
  EXPECT_EQ(plan[2].start, "2025-10-26T02:00:00+02:00");
  EXPECT_EQ(plan[3].key, "2025-10-26T02+0100");
  EXPECT_EQ(plan[3].start, "2025-10-26T02:00:00+01:00");
  EXPECT_EQ(plan[4].key, "2025-10-26T03");
  EXPECT_EQ(plan[24].key, "2025-10-26T23");
  // The parameter holds the full key with its offset, so a run can tell the two hours apart.
  EXPECT_EQ(plan[2].params.at("partition_key"), "2025-10-26T02+0200");
  EXPECT_EQ(plan[2].params.at("window_start"), "2025-10-26T02:00:00+02:00");
  // The offset-carrying key does not read back; a plain one does, in UTC.
  EXPECT_FALSE(parse_partition_key("2025-10-26T02+0200", Cadence::Hour));
  auto back = parse_partition_key("2025-10-26T05", Cadence::Hour);
  ASSERT_TRUE(back);
  EXPECT_EQ(zoned_time_text(*back), "2025-10-26T05:00:00+00:00");
}

TEST(PartitionPlan, CadencesAlignAndAdvance) {
  auto day = plan_ok(R"({"partition": {"type": "time", "cadence": "day"}})", "2024-01-01", "2024-01-01");
  ASSERT_EQ(day.size(), 1u);
  // Without names in the block the parameters are called window_start and window_end. The end is
  // exclusive: it is the start of the next day.
  EXPECT_EQ(day[0].params, (std::map<std::string, std::string>{
                               {"partition_key", "2024-01-01"},
                               {"window_end", "2024-01-02T00:00:00+00:00"},
                               {"window_start", "2024-01-01T00:00:00+00:00"}}));
  EXPECT_EQ(plan_ok(R"({"partition": {"type": "time", "cadence": "hour"}})", "2024-01-01",
                    "2024-01-01").size(), 24u);

  auto week = plan_ok(R"({"partition": {"type": "time", "cadence": "week"}})", "2024-01-03", "2024-01-10");
  // The start moves back to Monday 1 January, and 10 January falls in the week of the 8th, so two
  // weeks cover the range.
  ASSERT_EQ(week.size(), 2u);
  EXPECT_EQ(week[0].key, "2024-01-01");  // the Monday before a Wednesday
  EXPECT_EQ(week[1].key, "2024-01-08");

  auto month = plan_ok(R"({"partition": {"type": "time", "cadence": "month", "parameterStart": "s",
                          "parameterEnd": "e"}})", "2024-01-31", "2024-03-01");
  // 31 January is aligned to the 1st before stepping by month, so February is not jumped over, and
  // 1 March brings in the whole of March. The block also renames the two window parameters to "s"
  // and "e".
  ASSERT_EQ(month.size(), 3u);
  EXPECT_EQ(month[1].key, "2024-02");
  EXPECT_EQ(month[1].params.at("s"), "2024-02-01T00:00:00+00:00");
  EXPECT_EQ(month[1].params.at("e"), "2024-03-01T00:00:00+00:00");

  auto year = plan_ok(R"({"partition": {"type": "time", "cadence": "year"}})", "2023-06-01", "2024-02-01");
  // The range is only nine months long but touches two calendar years, and each is planned whole.
  ASSERT_EQ(year.size(), 2u);
  EXPECT_EQ(year[1].key, "2024");
}

TEST(PartitionPlan, StaticKeysIgnoreTheRange) {
  // The dates "x" and "y" would be refused for a time partition; here they are not read. Keys are
  // trimmed first, then blanks and repeats are dropped, so " a" and "a" become one key.
  auto plan = plan_ok(R"({"partition": {"type": "static", "keys": [" a", "a", "", "b"]}})", "x", "y");
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0].key, "a");
  // A static key has no window, so start stays unset.
  EXPECT_FALSE(plan[0].start);
  // With no parameter named in the block, the key is passed as "partition", next to the usual
  // partition_key.
  EXPECT_EQ(plan[1].params, (std::map<std::string, std::string>{{"partition", "b"},
                                                                 {"partition_key", "b"}}));
}

TEST(PartitionPlan, RefusalsAndMalformedBlocks) {
  struct Case {
    const char* def;
    const char* from;
    const char* to;
    const char* error;
  } cases[] = {
      {R"({"partition": {"type": "time", "cadence": "day", "timezone": "Mars/Base"}})", "2024-01-01",
       "2024-01-01", "unknown timezone \"Mars/Base\""},
      {R"({"partition": {"type": "time", "cadence": "day"}})", "2024-13-01", "2024-01-01",
       "--from \"2024-13-01\" is not a date (YYYY-MM-DD)"},
      {R"({"partition": {"type": "time", "cadence": "day"}})", "2024-01-01", "", "--to \"\" is not a date (YYYY-MM-DD)"},
      {R"({"partition": {"type": "time", "cadence": "day"}})", "2024-01-02", "2024-01-01",
       "--to 2024-01-01 is before --from 2024-01-02"},
      // Midnight does not exist in Sao Paulo on 2018-11-04 (clocks went to 01:00).
      {R"({"partition": {"type": "time", "cadence": "day", "timezone": "America/Sao_Paulo"}})",
       "2018-11-04", "2018-11-05", "cannot place 2018-11-04 in America/Sao_Paulo"},
      {R"({"partition": {"type": "time", "cadence": "day", "timezone": "America/Sao_Paulo"}})",
       "2018-11-02", "2018-11-05", "cannot advance past this date"},
  };
  // The last two cases meet the same missing midnight from different sides. Starting on 4
  // November, the first window has no start. Starting on the 2nd, planning reaches the 3rd, whose
  // end would be that midnight, and so it cannot advance.
  for (const auto& c : cases) {
    auto plan = plan_partitions(plan_def(c.def), c.from, c.to);
    ASSERT_FALSE(plan) << c.def;
    EXPECT_EQ(plan.error(), c.error);
  }
  // An absent block and a null one both read as success with an empty optional, which callers must
  // tell apart from an error.
  for (const char* none : {R"({})", R"({"partition": null})"}) {
    auto def = deserialize_partition_def(Json::parse(none));
    ASSERT_TRUE(def) << none;
    EXPECT_FALSE(*def) << none;
  }
}

// A block that is there but malformed is reported for what it is, naming the member and, for a
// closed set, its choices: never as a pipeline without partitions.
struct MalformedPartitionCase {
  const char* name;
  const char* document;
  const char* error;
};
class MalformedPartition : public testing::TestWithParam<MalformedPartitionCase> {};
TEST_P(MalformedPartition, NamesWhatIsWrong) {
  auto def = deserialize_partition_def(Json::parse(GetParam().document));
  ASSERT_FALSE(def) << GetParam().document;
  EXPECT_EQ(def.error(), GetParam().error);
}
// A missing member and a bad value get different messages: the first says what to add, the second
// repeats the value as JSON, so "fortnight" keeps its quotes and the number 1 has none. The names
// become test name suffixes and must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedPartition,
    testing::Values(
        MalformedPartitionCase{"unknown_cadence", R"({"partition": {"type": "time", "cadence": "fortnight"}})",
                               "`partition.cadence` \"fortnight\" is not one of: hour, day, week, month, year"},
        MalformedPartitionCase{"empty_block", R"({"partition": {}})",
                               "`partition` has no `type`: give \"type\": \"time\" with a `cadence`, or "
                               "\"type\": \"static\" with `keys`"},
        MalformedPartitionCase{"missing_cadence", R"({"partition": {"type": "time"}})",
                               "`partition` of type \"time\" has no `cadence`: use one of: hour, day, week, month, year"},
        MalformedPartitionCase{"missing_keys", R"({"partition": {"type": "static", "parameter": "p"}})",
                               "`partition` of type \"static\" has no `keys`: give a list of texts"},
        MalformedPartitionCase{"cadence_not_text", R"({"partition": {"type": "time", "cadence": 1}})",
                               "`partition.cadence` 1 is not one of: hour, day, week, month, year"},
        MalformedPartitionCase{"unknown_type", R"({"partition": {"type": "range"}})",
                               "`partition.type` \"range\" is not one of: time, static"},
        MalformedPartitionCase{"zone_not_text",
                               R"({"partition": {"type": "time", "cadence": "day", "timezone": 3}})",
                               "`partition.timezone` is not a text"},
        MalformedPartitionCase{"key_not_text", R"({"partition": {"type": "static", "keys": [1]}})",
                               "`partition.keys` is not a list of texts"},
        MalformedPartitionCase{"block_not_object", R"({"partition": "daily"})", "`partition` is not an object"}),
    [](const auto& i) { return std::string(i.param.name); });

// A range past the limit is refused whole, with the count, rather than planned up to the limit.
TEST(PartitionPlan, RangeOverTheWindowLimitIsRefusedWithItsCount) {
  // Both ends count: 26 years with 7 leap days are 9,497 days, plus the last day makes 9,498, and
  // times 24 that is 227,952 windows.
  auto hours = plan_partitions(plan_def(R"({"partition": {"type": "time", "cadence": "hour"}})"), "2000-01-01",
                               "2026-01-01");
  ASSERT_FALSE(hours);
  EXPECT_EQ(hours.error(),
            "2000-01-01 to 2026-01-01 spans 227952 hour windows, more than the 200,000 one plan may hold; split "
            "the range into smaller ones");
  // Exactly at the limit: 200,000 days from 2000-01-01 end on 2547-07-31.
  auto days = plan_partitions(plan_def(R"({"partition": {"type": "time", "cadence": "day"}})"), "2000-01-01",
                              "2547-07-31");
  ASSERT_TRUE(days) << days.error();
  EXPECT_EQ(days->size(), 200000u);
  EXPECT_EQ(days->back().key, "2547-07-31");
  auto one_more = plan_partitions(plan_def(R"({"partition": {"type": "time", "cadence": "day"}})"), "2000-01-01",
                                  "2547-08-01");
  ASSERT_FALSE(one_more);
  // One day past the limit is enough for a refusal, so together with the case above this pins the
  // limit as inclusive.
  EXPECT_NE(one_more.error().find("spans 200001 day windows"), std::string::npos) << one_more.error();
}

TEST(PartitionPlan, CreateBuildsOwnedRecordWithOccurrences) {
  std::random_device rd;
  fs::path ws = fs::temp_directory_path() / ("sorbel-part-" + std::to_string(rd()));
  fs::create_directories(ws);
  const fs::path file = ws / "orders.json";
  // The file starts with a UTF-8 byte order mark, which the reader has to skip before parsing. The
  // stream is a temporary, so it is closed and flushed at the end of the statement, before the
  // file is read.
  std::ofstream(file) << "\xEF\xBB\xBF" << R"({"partition": {"type": "time", "cadence": "day"}, "nodes": []})";
  auto b = create_partition_backfill(ws, file.string(), "2024-01-01", "2024-01-02", 0, std::nullopt);
  ASSERT_TRUE(b) << b.error();
  // The pipeline takes its name from the file name without its extension, and the id is built on
  // that name.
  EXPECT_EQ(b->pipeline, "orders");
  EXPECT_TRUE(b->id.starts_with("bf-orders-"));
  // The requested concurrency was 0; the record holds at least 1.
  EXPECT_EQ(b->maxConcurrent, 1u);
  // The record is owned by the process that created it, which here is the test itself.
  EXPECT_EQ(b->pid, static_cast<std::uint32_t>(::getpid()));
  ASSERT_EQ(b->partitions.size(), 2u);
  auto again = create_partition_backfill(ws, file.string(), "2024-01-02", "2024-01-02", 4, std::nullopt);
  // Both entries stand for 2024-01-02. The occurrence is the same although the range and the
  // concurrency differ, so planning a day again can be matched with the earlier plan.
  EXPECT_EQ(again->partitions[0].occurrence, b->partitions[1].occurrence);
  auto other = create_partition_backfill(ws, file.string(), "2024-01-02", "2024-01-02", 4, "x");
  // Only the last argument differs from the call before, and that is enough to change the
  // occurrence.
  EXPECT_NE(other->partitions[0].occurrence, b->partitions[1].occurrence);
  EXPECT_FALSE(fs::exists(ws / ".sorbel"));  // nothing saved

  // Opening the stream again truncates the file, so the new document replaces the old one. The
  // reader's message is passed on with the path in front.
  std::ofstream(file) << R"({"partition": {"type": "time", "cadence": "weekly"}})";
  EXPECT_EQ(create_partition_backfill(ws, file.string(), "2024-01-01", "2024-01-01", 1, std::nullopt)
                .error(),
            file.string() + ": `partition.cadence` \"weekly\" is not one of: hour, day, week, month, year");
  // For the reader a document without the block is no error, but a backfill has nothing to plan
  // from it, so the empty optional is turned into a refusal here.
  std::ofstream(file) << R"({"nodes": []})";
  EXPECT_EQ(create_partition_backfill(ws, file.string(), "2024-01-01", "2024-01-01", 1, std::nullopt)
                .error(),
            file.string() + " declares no `partition`, so there is nothing to slice it by");
  fs::remove_all(ws);
}

// Plans a time partition: what it gives.
std::string plan_brussels_hours() {
  auto plan = plan_partitions(plan_def(kBrusselsHours), "2024-03-31", "2024-03-31");
  // Success gives a fixed word that cannot match the expected error prefix, so a plan made without
  // zone support would not pass for a refusal.
  return plan ? "planned" : plan.error();
}

// Not "unknown timezone": the zone is fine, its rules are what could not be loaded.
TEST(PartitionPlanTzBridgeMissing, ThePlanIsRefusedNamingTheModule) {
  testing_util::expect_without_bridges(plan_brussels_hours, "tz support could not be loaded: ");
}

}  // namespace
