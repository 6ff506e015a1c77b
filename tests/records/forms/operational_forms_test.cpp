// JSON forms of plans, schedules, backfills, work batches and watermarks.

#include "engine/records/forms/operational_forms.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "tests/records/forms/write_case.h"

namespace sorbel {
namespace {

using namespace std::chrono;

// Pins how plans, schedules, backfills, work batches and watermarks are written as JSON, read back
// and refused. Write cases compare exact text, refusal cases compare the exact message, and round
// trips pass a writer's output to its reader and compare the records. Times have a table of their
// own, and the instants used elsewhere are built from UTC calendar fields by this helper. The last
// part works on real files: each test gets its own temporary folder, uses write_plans_file and
// read_plans_file inside it, and has the folder removed afterwards.
UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds extra = {}) {
  // Adding nanoseconds makes the sum a nanosecond time point, so UtcTime must be at least that
  // fine for the implicit conversion to compile. The calendar conversion does not refuse a day
  // past the end of its month: February 30 of 2024 would quietly become March 1, so callers must
  // pass real dates.
  return sys_days(year{y} / month{mo} / day{d}) + hours(h) + minutes(mi) + seconds(s) + extra;
}

// Sets an id, a pipeline, a name and a kind, and leaves the rest at the defaults of Schedule. The
// schedule_defaults case relies on that, and other tests change single members from here.
Schedule cron_schedule() {
  Schedule s;
  s.id = "s1";
  s.pipeline_id = "p1";
  s.name = "nightly";
  s.kind = CronKind{"0 2 * * *"};
  return s;
}

using testing_util::WriteCase;

class OperationalWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(OperationalWrite, WritesExactCompactText) {
  // Since the text must match exactly, a moved member or a default that is suddenly written or
  // dropped fails here.
  EXPECT_EQ(json_to_compact(GetParam().make()), GetParam().compact);
}

// Unset members follow two rules within one schedule: plan_id, timezone and exclude are left out,
// while the last_run members and next_run_at are written as null. continueOnFailure has three
// states: unset is left out, as in plan_defaults, but an explicit false is written, because
// dropping it would turn it into unset on the next read. An empty plan or step name is still
// written as "".
INSTANTIATE_TEST_SUITE_P(
    Cases, OperationalWrite,
    testing::Values(
        WriteCase{"plan_defaults",
                  [] { return plan_to_value(Plan{"p", "", {Step{"s", {"a", "b"}, {}}}, true}); },
                  R"({"id":"p","name":"","steps":[{"name":"s","pipelines":["a","b"]}],"stopOnFailure":true})"},
        WriteCase{"step_continue_false_is_written",
                  [] { return step_to_value(Step{"", {}, false}); },
                  R"({"name":"","pipelines":[],"continueOnFailure":false})"},
        WriteCase{"schedule_defaults", [] { return schedule_to_value(cron_schedule()); },
                  R"({"id":"s1","pipeline_id":"p1","name":"nightly","enabled":true,)"
                  R"("kind":{"type":"cron","expr":"0 2 * * *"},"misfire":"skip",)"
                  R"("catchup":{"maxCatchupRuns":31,"maxCatchupAgeDays":45},)"
                  R"("last_run_at":null,"last_run_status":null,"last_run_duration_ms":null,)"
                  R"("last_run_error":null,"next_run_at":null})"},
        WriteCase{"schedule_full",
                  [] {
                    Schedule s = cron_schedule();
                    s.enabled = false;
                    s.plan_id = "plan";
                    // The members of the chosen kind sit beside its "type" tag in one flat object,
                    // so path and recursive are not nested any deeper.
                    s.kind = FileWatchKind{"/in", true};
                    s.timezone = "Europe/Paris";
                    // With only weekdays given, the dates list is left out of the object;
                    // exclusions_dates_only covers the reverse.
                    s.exclude.weekdays = {"Sunday"};
                    s.misfire = MisfirePolicy::All;
                    // The first figure is the number of runs and the second the age in days, as
                    // the expected text shows.
                    s.catchup = {3, 4};
                    // Half a second is written as .500, while the whole second in next_run_at
                    // below gets no fraction.
                    s.last_run_at = at(2024, 5, 1, 8, 30, 0, milliseconds(500));
                    s.last_run_status = "ok";
                    s.last_run_duration_ms = 1200;
                    s.last_run_error = "e";
                    s.next_run_at = at(2024, 5, 2, 2, 0, 0);
                    return schedule_to_value(s);
                  },
                  R"({"id":"s1","pipeline_id":"p1","name":"nightly","enabled":false,)"
                  R"("plan_id":"plan","kind":{"type":"file_watch","path":"/in","recursive":true},)"
                  R"("timezone":"Europe/Paris","exclude":{"weekdays":["Sunday"]},"misfire":"all",)"
                  R"("catchup":{"maxCatchupRuns":3,"maxCatchupAgeDays":4},)"
                  R"("last_run_at":"2024-05-01T08:30:00.500Z","last_run_status":"ok",)"
                  R"("last_run_duration_ms":1200,"last_run_error":"e",)"
                  R"("next_run_at":"2024-05-02T02:00:00Z"})"},
        WriteCase{"interval_kind",
                  [] { return schedule_kind_to_value(IntervalKind{60}); },
                  R"({"type":"interval","seconds":60})"},
        WriteCase{"exclusions_dates_only",
                  [] { return exclusions_to_value(Exclusions{{}, {"2024-12-25"}}); },
                  R"({"dates":["2024-12-25"]})"},
        WriteCase{"misfire_latest", [] { return misfire_to_value(MisfirePolicy::Latest); },
                  R"("latest")"},
        WriteCase{"slice_minimal",
                  [] {
                    PartitionRun p;
                    // Only the key is set. State, attempts and the empty params object are written
                    // all the same, and the unset optional members are left out.
                    p.key = "2024-01-01";
                    return partition_run_to_value(p);
                  },
                  R"({"key":"2024-01-01","state":"requested","attempts":0,"params":{}})"},
        WriteCase{"slice_full",
                  [] {
                    PartitionRun p;
                    p.key = "k";
                    p.state = PartitionState::Cancelled;
                    p.runId = "r";
                    p.attempts = 2;
                    p.error = "e";
                    p.finishedAt = "f";
                    // Parameters come out sorted by byte, so A precedes z although it is given
                    // second.
                    p.params = {{"z", "1"}, {"A", "2"}};
                    p.occurrence = "o";
                    p.predicate = "d = 1";
                    // The fourth member is unset and leaves no trace in the text.
                    p.artifact = SliceArtifact{"u", "h", 10, std::nullopt};
                    // The trailing underscore is needed because requires is a keyword since C++20;
                    // in JSON the member is plain "requires".
                    p.requires_ = "k0";
                    p.sourceUri = "s";
                    return partition_run_to_value(p);
                  },
                  R"({"key":"k","state":"cancelled","runId":"r","attempts":2,"error":"e",)"
                  R"("finishedAt":"f","params":{"A":"2","z":"1"},"occurrence":"o",)"
                  R"("predicate":"d = 1","artifact":{"uri":"u","hash":"h","bytes":10},)"
                  R"("requires":"k0","sourceUri":"s"})"},
        WriteCase{"backfill_full",
                  [] {
                    // The values are matched by position, and many neighbours are text, so
                    // swapping two of them would still compile. The expected JSON, with a
                    // different value for each member, is what shows such a swap.
                    Backfill b{"b1", "p", "pipelines/p.json", "c", "rel", 4, 77,
                               BackfillKind::Sequence, "n", "st", "ep", {}};
                    return backfill_to_value(b);
                  },
                  R"({"id":"b1","pipeline":"p","pipelinePath":"pipelines/p.json","createdAt":"c",)"
                  R"("releaseId":"rel","maxConcurrent":4,"pid":77,"kind":"sequence",)"
                  R"("chunkNode":"n","staging":"st","epoch":"ep","partitions":[]})"},
        WriteCase{"batch_without_activity",
                  [] { return batch_status_to_value(BatchStatus{"b", 1, 2, 3, 4, 5, 6, 7, {}, 8}); },
                  R"({"id":"b","items":1,"done":2,"failed":3,"waiting":4,"dead":5,"pending":6,)"
                  R"("running":7,"lastActivity":null,"unreadable":8})"},
        WriteCase{"watermarks",
                  [] {
                    // The value is text for both kinds, even when it looks like a number. The
                    // first entry has no value type, and value_type is left out for it.
                    return watermark_entries_to_value(
                        {{"n1", "incremental", "42", {}, true}, {"n2", "kafka", "3 partitions", "offsets", false}});
                  },
                  R"([{"node_id":"n1","kind":"incremental","value":"42","editable":true},)"
                  R"({"node_id":"n2","kind":"kafka","value":"3 partitions","value_type":"offsets","editable":false}])"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(OperationalForms, PlansFileIsPrettyText) {
  EXPECT_EQ(plans_to_json_pretty({Plan{"p", "n", {Step{"s", {"a"}, true}}, false}}),
            "[\n"
            "  {\n"
            "    \"id\": \"p\",\n"
            "    \"name\": \"n\",\n"
            "    \"steps\": [\n"
            "      {\n"
            "        \"name\": \"s\",\n"
            "        \"pipelines\": [\n"
            "          \"a\"\n"
            "        ],\n"
            "        \"continueOnFailure\": true\n"
            "      }\n"
            "    ],\n"
            "    \"stopOnFailure\": false\n"
            "  }\n"
            "]");
  // An empty list is written as bare brackets, without a line break inside.
  EXPECT_EQ(plans_to_json_pretty({}), "[]");
}

TEST(OperationalForms, BackfillFileIsPrettyText) {
  // The unset release, process id, chunk node, staging and epoch do not appear in the text, but
  // the kind is written even though it is the one a reader assumes when the member is absent.
  Backfill b{"b1", "p", "p.json", "c", {}, 2, {}, BackfillKind::Partition, {}, {}, {}, {}};
  PartitionRun slice;
  slice.key = "k";
  b.partitions.push_back(slice);
  EXPECT_EQ(backfill_to_json_pretty(b),
            "{\n"
            "  \"id\": \"b1\",\n"
            "  \"pipeline\": \"p\",\n"
            "  \"pipelinePath\": \"p.json\",\n"
            "  \"createdAt\": \"c\",\n"
            "  \"maxConcurrent\": 2,\n"
            "  \"kind\": \"partition\",\n"
            "  \"partitions\": [\n"
            "    {\n"
            "      \"key\": \"k\",\n"
            "      \"state\": \"requested\",\n"
            "      \"attempts\": 0,\n"
            "      \"params\": {}\n"
            "    }\n"
            "  ]\n"
            "}");
}

// --- reading: defaults ---------------------------------------------------------------------

TEST(OperationalForms, PlanAndStepDefaults) {
  // An absent name reads as empty text and an absent stopOnFailure as true, so a plan stops on
  // failure unless its file says otherwise.
  auto p = plan_from_value(Json::parse(R"({"id":"p","steps":[{"pipelines":["a"]}]})"));
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->name, "");
  EXPECT_TRUE(p->stopOnFailure);
  EXPECT_EQ(p->steps.at(0).name, "");
  EXPECT_FALSE(p->steps.at(0).continueOnFailure.has_value());

  // For this optional flag null means the same as absent. That does not carry over to members with
  // a plain default: a null plan name is refused in the table further down.
  auto s = step_from_value(Json::parse(R"({"pipelines":[],"continueOnFailure":null})"));
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->continueOnFailure.has_value());

  // Records also read from arrays in member order, at both levels here: the step inside the plan
  // is an array as well.
  auto positional = plan_from_value(Json::parse(R"(["p","n",[["s",["a"],true]],false])"));
  ASSERT_TRUE(positional.has_value()) << positional.error();
  EXPECT_EQ(*positional, (Plan{"p", "n", {Step{"s", {"a"}, true}}, false}));
}

TEST(OperationalForms, ScheduleDefaultsAndWritingThemBack) {
  // The kind's "type" comes after "expr", so the tag must be found wherever it stands in the
  // object. The unknown member "extra" is skipped.
  auto s = schedule_from_value(Json::parse(
      R"({"id":"s","pipeline_id":"p","name":"n","kind":{"expr":"* * * * *","type":"cron"},"extra":[1]})"));
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(s->misfire, MisfirePolicy::Skip);
  // An absent catchup reads as 31 runs and 45 days, the same figures that a default Schedule
  // writes.
  EXPECT_EQ(s->catchup, (Bounds{31, 45}));
  EXPECT_TRUE(s->exclude.weekdays.empty() && s->exclude.dates.empty());
  EXPECT_FALSE(s->last_run_at.has_value());
  // Writing back spells out the defaults that were absent from the input, and the skipped member
  // does not return.
  EXPECT_EQ(json_to_compact(schedule_to_value(*s)),
            R"({"id":"s","pipeline_id":"p","name":"n","enabled":true,)"
            R"("kind":{"type":"cron","expr":"* * * * *"},"misfire":"skip",)"
            R"("catchup":{"maxCatchupRuns":31,"maxCatchupAgeDays":45},)"
            R"("last_run_at":null,"last_run_status":null,"last_run_duration_ms":null,)"
            R"("last_run_error":null,"next_run_at":null})");
}

TEST(OperationalForms, ScheduleReadsBackToItself) {
  Schedule s = cron_schedule();
  s.plan_id = "pl";
  s.kind = IntervalKind{300};
  s.exclude = {{"Monday"}, {"2024-01-01"}};
  s.misfire = MisfirePolicy::Latest;
  // A leap day with all nine fraction digits in use; any loss of precision in writing or reading
  // would break the equality below.
  s.last_run_at = at(2024, 2, 29, 23, 59, 59, nanoseconds(123456789));
  s.last_run_duration_ms = 5;
  // Five microseconds need leading zeros in the fraction, .000005, which must not read back as a
  // larger value.
  s.next_run_at = at(1999, 12, 31, 0, 0, 0, microseconds(5));
  auto back = schedule_from_value(schedule_to_value(s));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, s);
}

TEST(OperationalForms, FileWatchWithoutRecursiveIsNotRecursive) {
  auto k = schedule_kind_from_value(Json::parse(R"({"type":"file_watch","path":"/x"})"));
  ASSERT_TRUE(k.has_value()) << k.error();
  // std::get throws if the variant holds another kind, so this line checks the kind as well as the
  // members.
  EXPECT_EQ(std::get<FileWatchKind>(*k), (FileWatchKind{"/x", false}));
}

TEST(OperationalForms, MisfireAsSingleKeyObject) {
  // The policy may also be written as an object whose single key is its name and whose value is
  // null.
  auto m = misfire_from_value(Json::parse(R"({"latest":null})"));
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(*m, MisfirePolicy::Latest);
}

TEST(OperationalForms, BackfillDefaultsAndRoundTrip) {
  auto b = backfill_from_value(Json::parse(
      R"({"id":"b","pipeline":"p","pipelinePath":"x","createdAt":"c","maxConcurrent":1,)"
      R"("partitions":[{"key":"k","state":"failed","params":{"d":"1"}}]})"));
  ASSERT_TRUE(b.has_value()) << b.error();
  // Neither the kind nor the attempts are in the text: they read as Partition and 0, while the
  // state comes from the text.
  EXPECT_EQ(b->kind, BackfillKind::Partition);
  EXPECT_EQ(b->partitions.at(0).attempts, 0u);
  EXPECT_EQ(b->partitions.at(0).state, PartitionState::Failed);

  Backfill full{"b", "p", "x", "c", "r", 3, 4242, BackfillKind::Chunk, "n", "s", "e", {}};
  PartitionRun slice;
  slice.key = "k";
  slice.state = PartitionState::Succeeded;
  slice.params = {{"a", "b"}};
  // The fourth artifact member is set here, unlike in slice_full, so this trip covers its present
  // form.
  slice.artifact = SliceArtifact{"u", "h", 5, 9};
  full.partitions.push_back(slice);
  auto back = backfill_from_value(backfill_to_value(full));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, full);
}

TEST(OperationalForms, BatchAndWatermarksReadBack) {
  // The counters all differ, so two of them mixed up on the way in or out cannot cancel out
  // unnoticed by the comparison, unless writer and reader mix them alike. The
  // batch_without_activity case covers that by pinning each name to its number.
  BatchStatus s{"b", 1, 2, 3, 4, 5, 6, 7, "t", 8};
  auto s2 = batch_status_from_value(batch_status_to_value(s));
  ASSERT_TRUE(s2.has_value()) << s2.error();
  EXPECT_EQ(*s2, s);
  std::vector<WatermarkEntry> w = {{"n", "k", "v", "t", true}};
  auto w2 = watermark_entries_from_value(watermark_entries_to_value(w));
  ASSERT_TRUE(w2.has_value()) << w2.error();
  EXPECT_EQ(*w2, w);
}

// --- reading: refusals ---------------------------------------------------------------------

struct ReadCase {
  std::string_view name;
  // Readers return different record types, so each is reduced to a function that yields just a
  // text. This lets one table hold them all.
  std::function<std::string(const Json&)> read;
  std::string_view json;
  std::string_view error;
};

// Turns a reader into a function that returns its error message. When the read succeeds it returns
// the marker "<read>", so a case that should have been refused fails with a visible mismatch
// instead of asking a successful result for its error.
template <class F>
std::function<std::string(const Json&)> error_of(F f) {
  // The reader is captured by copy because the returned function outlives this call.
  return [f](const Json& v) {
    auto r = f(v);
    return r ? std::string("<read>") : r.error();
  };
}

class OperationalRead : public testing::TestWithParam<ReadCase> {};

TEST_P(OperationalRead, FailsWithTheReaderMessage) {
  EXPECT_EQ(GetParam().read(Json::parse(GetParam().json)), GetParam().error);
}

// Each constant gives one reader the common function type, so that the table below can name it
// directly.
const auto kPlan = error_of(plan_from_value);
const auto kStep = error_of(step_from_value);
const auto kKind = error_of(schedule_kind_from_value);
const auto kMisfire = error_of(misfire_from_value);
const auto kBounds = error_of(bounds_from_value);
const auto kSchedule = error_of(schedule_from_value);
const auto kBackfill = error_of(backfill_from_value);
const auto kSlice = error_of(partition_run_from_value);
const auto kTime = error_of(optional_time_from_value);

// An array that is too short and one that is too long get different messages: ["p"] reports length
// 1 against the four expected, while five elements report that fewer were expected. Numbers are
// told apart in a similar way: -5 is an integer outside the range of u64 and so an invalid value,
// while 1.5 is an invalid type. Plain defaults apply to absent members only, so null for name or
// enabled is refused. Errors from nested records come through unchanged, as with the missing
// "bytes" of an artifact.
INSTANTIATE_TEST_SUITE_P(
    Cases, OperationalRead,
    testing::Values(
        ReadCase{"plan_only_id", kPlan, R"({"id":"p"})", "missing field `steps`"},
        ReadCase{"plan_short_array", kPlan, R"(["p"])",
                 "invalid length 1, expected struct Plan with 4 elements"},
        ReadCase{"plan_long_array", kPlan, R"(["p","n",[],true,1])",
                 "invalid length 5, expected fewer elements in array"},
        ReadCase{"plan_null_name", kPlan, R"({"id":"p","name":null,"steps":[]})",
                 "invalid type: null, expected a string"},
        ReadCase{"plan_not_record", kPlan, "true",
                 "invalid type: boolean `true`, expected struct Plan"},
        ReadCase{"step_empty_array", kStep, "[]",
                 "invalid length 0, expected struct Step with 3 elements"},
        ReadCase{"step_bad_flag", kStep, R"({"pipelines":[],"continueOnFailure":"yes"})",
                 "invalid type: string \"yes\", expected a boolean"},
        ReadCase{"bounds_short_array", kBounds, "[5]",
                 "invalid length 1, expected struct Bounds with 2 elements"},
        ReadCase{"bounds_missing_age", kBounds, R"({"maxCatchupRuns":1})",
                 "missing field `maxCatchupAgeDays`"},
        ReadCase{"kind_without_type", kKind, R"({"expr":"x"})", "missing field `type`"},
        ReadCase{"kind_not_object", kKind, R"("cron")",
                 "invalid type: string \"cron\", expected internally tagged enum ScheduleKind"},
        ReadCase{"kind_unknown", kKind, R"({"type":"daily"})",
                 "unknown variant `daily`, expected one of `cron`, `interval`, `file_watch`"},
        ReadCase{"interval_without_seconds", kKind, R"({"type":"interval"})",
                 "missing field `seconds`"},
        ReadCase{"interval_negative", kKind, R"({"type":"interval","seconds":-5})",
                 "invalid value: integer `-5`, expected u64"},
        ReadCase{"interval_fraction", kKind, R"({"type":"interval","seconds":1.5})",
                 "invalid type: floating point `1.5`, expected u64"},
        ReadCase{"misfire_two_members", kMisfire, R"({"latest":null,"all":null})",
                 "invalid value: map, expected map with a single key"},
        ReadCase{"misfire_number", kMisfire, "3",
                 "invalid type: integer `3`, expected string or map"},
        ReadCase{"misfire_unknown", kMisfire, R"("never")",
                 "unknown variant `never`, expected one of `skip`, `latest`, `all`"},
        ReadCase{"misfire_member_not_null", kMisfire, R"({"skip":1})",
                 "invalid type: integer `1`, expected unit"},
        ReadCase{"schedule_null_enabled", kSchedule,
                 R"({"id":"s","pipeline_id":"p","name":"n","enabled":null,"kind":{"type":"cron","expr":"x"}})",
                 "invalid type: null, expected a boolean"},
        ReadCase{"schedule_without_kind", kSchedule, R"({"id":"s","pipeline_id":"p","name":"n"})",
                 "missing field `kind`"},
        ReadCase{"schedule_bad_time", kSchedule,
                 R"({"id":"s","pipeline_id":"p","name":"n","kind":{"type":"cron","expr":"x"},"next_run_at":"soon"})",
                 "input contains invalid characters"},
        ReadCase{"backfill_without_partitions", kBackfill,
                 R"({"id":"b","pipeline":"p","pipelinePath":"x","createdAt":"c","maxConcurrent":1})",
                 "missing field `partitions`"},
        ReadCase{"backfill_unknown_kind", kBackfill,
                 R"({"id":"b","pipeline":"p","pipelinePath":"x","createdAt":"c","maxConcurrent":1,"kind":"range","partitions":[]})",
                 "unknown variant `range`, expected one of `partition`, `chunk`, `sequence`"},
        ReadCase{"slice_without_params", kSlice, R"({"key":"k","state":"running"})",
                 "missing field `params`"},
        ReadCase{"slice_negative_attempts", kSlice,
                 R"({"key":"k","state":"running","attempts":-1,"params":{}})",
                 "invalid value: integer `-1`, expected u32"},
        ReadCase{"slice_artifact_without_bytes", kSlice,
                 R"({"key":"k","state":"running","params":{},"artifact":{"uri":"u","hash":"h"}})",
                 "missing field `bytes`"},
        ReadCase{"slice_param_not_text", kSlice,
                 R"({"key":"k","state":"running","params":{"a":1}})",
                 "invalid type: integer `1`, expected a string"},
        ReadCase{"time_number", kTime, "5",
                 "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"}),
    [](const auto& i) { return std::string(i.param.name); });

// --- times ---------------------------------------------------------------------------------

struct TimeCase {
  std::string_view name;
  std::string_view text;
  std::string_view written;  // the UTC form read back, or the error
  // Decides how the text in written is used: true compares it with the time written back, false
  // with the error message.
  bool ok;
};

class UtcTimes : public testing::TestWithParam<TimeCase> {};

TEST_P(UtcTimes, ReadsRfc3339) {
  auto t = utc_time_from_text(GetParam().text);
  if (GetParam().ok) {
    ASSERT_TRUE(t.has_value()) << t.error();
    // Comparing the rewritten text checks the instant and its normal form at once: offsets are
    // gone and the fraction has its standard width.
    EXPECT_EQ(utc_time_to_text(*t), GetParam().written);
  } else {
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), GetParam().written);
  }
}

// Offsets are removed by arithmetic that may cross a date: 01:30 at +02:00 is 23:30 on the
// previous day, and 23:00 at -01:30 on December 31 is 00:30 in the new year. Digits past the ninth
// are cut, not rounded, so .1234567899 ends in 789. Errors fall into separate kinds: text that
// stops early, a wrong character, a well-formed field out of range such as month 13 or February
// 30, and extra text after a complete time.
INSTANTIATE_TEST_SUITE_P(
    Cases, UtcTimes,
    testing::Values(
        TimeCase{"whole_second", "2024-05-01T08:30:00Z", "2024-05-01T08:30:00Z", true},
        TimeCase{"millis", "2024-05-01T08:30:00.5Z", "2024-05-01T08:30:00.500Z", true},
        TimeCase{"micros", "2024-05-01T08:30:00.000250Z", "2024-05-01T08:30:00.000250Z", true},
        TimeCase{"nanos", "2024-05-01T08:30:00.000000001Z", "2024-05-01T08:30:00.000000001Z",
                 true},
        TimeCase{"tenth_digit_dropped", "2024-05-01T08:30:00.1234567899Z",
                 "2024-05-01T08:30:00.123456789Z", true},
        TimeCase{"offset_converted", "2024-05-01T01:30:00+02:00", "2024-04-30T23:30:00Z", true},
        TimeCase{"negative_offset", "2024-12-31T23:00:00-01:30", "2025-01-01T00:30:00Z", true},
        TimeCase{"lower_case_t_and_z", "2024-05-01t08:30:00z", "2024-05-01T08:30:00Z", true},
        TimeCase{"date_only", "2024-05-01", "premature end of input", false},
        TimeCase{"no_offset", "2024-05-01T08:30:00", "premature end of input", false},
        TimeCase{"bad_separator", "2024-05-01X08:30:00Z", "input contains invalid characters",
                 false},
        TimeCase{"month_13", "2024-13-01T00:00:00Z", "input is out of range", false},
        TimeCase{"february_30", "2024-02-30T00:00:00Z", "input is out of range", false},
        TimeCase{"hour_24", "2024-01-01T24:00:00Z", "input is out of range", false},
        TimeCase{"trailing", "2024-01-01T00:00:00Zx", "trailing input", false},
        TimeCase{"empty", "", "premature end of input", false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(UtcTimesWrite, FractionDigitsFollowPrecision) {
  // The fraction has three, six or nine digits, or is absent for a whole second. 500 milliseconds
  // fit in three digits, so .500 is written and not .5.
  EXPECT_EQ(utc_time_to_text(at(2024, 1, 2, 3, 4, 5, milliseconds(500))),
            "2024-01-02T03:04:05.500Z");
  EXPECT_EQ(utc_time_to_text(at(2024, 1, 2, 3, 4, 5)), "2024-01-02T03:04:05Z");
  // One microsecond after 23:59:59 lies before 1970, at -0.999999 seconds from the epoch. The
  // second must be found by rounding down to -1, leaving a fraction of +0.000001; rounding towards
  // zero would give midnight and a negative fraction.
  EXPECT_EQ(utc_time_to_text(at(1969, 12, 31, 23, 59, 59, microseconds(1))),
            "1969-12-31T23:59:59.000001Z");
}

}  // namespace
}  // namespace sorbel

namespace sorbel {
namespace {

// Gives each file test an empty folder of its own, so that a test can count what is in it or rely
// on a file being absent.
class PlansFile : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart, and the test name keeps
    // the tests within one process apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("sorbel-plans-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder left by an interrupted run could have the same name.
    // Clearing it first ensures that the test starts with an empty folder.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  // Also runs after a failed ASSERT, which merely returns from the test body, so the folder does
  // not stay behind.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(PlansFile, MissingFileReadsAsNoPlans) {
  // The folder exists but the file does not. That must count as success with an empty list, not as
  // an error.
  auto r = read_plans_file(dir_ / "plans.json");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->empty());
}

TEST_F(PlansFile, WrittenPrettyAndReadBack) {
  std::vector<Plan> plans = {Plan{"p", "n", {Step{"s", {"a"}, {}}}, true}};
  ASSERT_TRUE(write_plans_file(dir_ / "plans.json", plans).has_value());
  std::ifstream in(dir_ / "plans.json");
  // The extra parentheses around the first argument keep the line from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file holds exactly the indented text, with no newline added at the end.
  EXPECT_EQ(text, plans_to_json_pretty(plans));
  auto back = read_plans_file(dir_ / "plans.json");
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, plans);
  // Nothing but the file itself is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(PlansFile, MalformedFileIsNamedAndKeptAsItIs) {
  auto path = dir_ / "plans.json";
  {
    // The inner block closes the stream, and with it flushes the text to disk, before the file is
    // read.
    std::ofstream out(path);
    out << R"([{"id":"p","id":"q","steps":[]}])";
  }
  auto r = read_plans_file(path);
  ASSERT_FALSE(r.has_value());
  // The reader puts "parse", the path and a colon before the message, so the user can tell which
  // file has to be mended.
  EXPECT_EQ(r.error(), "parse " + path.string() + ": duplicate field `id`");
}

TEST_F(PlansFile, WriteIntoMissingFolderFailsNamingIt) {
  // The parent folder "no" was never created, and the writer must report that instead of creating
  // it.
  auto r = write_plans_file(dir_ / "no" / "plans.json", {});
  ASSERT_FALSE(r.has_value());
  // Only the folder's path is looked for, because the rest of the message may contain the system's
  // own wording.
  EXPECT_NE(r.error().find((dir_ / "no").string()), std::string::npos) << r.error();
}

TEST(BackfillText, ReadsFileTextAndRefusesRepeatedMembers) {
  // The release, process id, staging and epoch are unset, so this trip through text also checks
  // that members left out read back as unset.
  Backfill b{"b", "p", "x", "c", {}, 1, {}, BackfillKind::Chunk, "n", {}, {}, {}};
  auto back = backfill_from_json(backfill_to_json_pretty(b));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, b);
  // The repeated "state" sits in a slice, one level down. It has to be caught while the text is
  // being read, because a parsed JSON object keeps one value per key and backfill_from_value would
  // never see the repetition.
  auto dup = backfill_from_json(
      R"({"id":"b","pipeline":"p","pipelinePath":"x","createdAt":"c","maxConcurrent":1,)"
      R"("partitions":[{"key":"k","state":"running","state":"failed","params":{}}]})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error(), "duplicate field `state`");
}

}  // namespace
}  // namespace sorbel
