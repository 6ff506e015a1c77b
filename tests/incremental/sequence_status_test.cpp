// A sequence's status from a local feed folder: which refusal each unreadable object name gets,
// a failed link that blocks the chain, and the applied snapshot that starts a new epoch with
// the next snapshot planned ahead of the deltas.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <nlohmann/json.hpp>

#include "engine/incremental/backfill_store.h"
#include "engine/incremental/sequence_def.h"
#include "engine/incremental/sequence_ledger.h"
#include "engine/incremental/sequence_status.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_files.h"

using namespace sorbel;
namespace fs = std::filesystem;
using sorbel::testing_support::write_file;

namespace {

// Each feed test gets its own workspace in the temp folder, fills it with empty-meaning objects,
// may store a ledger, and writes a pipeline file. read_sequence_status then combines the three:
// the names in the feed, the sequence block and the stored slices of the same pipeline. Objects
// and ledgers therefore have to be in place before the status is read. The snapshot test goes on
// to plan a ledger from the status, store it and load it back. The tests of block errors,
// baselines and JSON output work in memory and need no folder.
class SequenceFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    ws_ = fs::temp_directory_path() / ("sorbel-seqstatus-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(ws_ / "feed");
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a failed cleanup does not turn into a
    // test failure.
    std::error_code ec;
    fs::remove_all(ws_, ec);
  }
  // Writes f.json with a sequence block over the feed folder; `extra` adds members to it.
  std::string pipeline(const std::string& pattern, const std::string& order, const std::string& extra = "") {
    // The path is the same on each call, so a second call replaces the pipeline while the feed and
    // the ledgers stay as they are. The continuity loop relies on this.
    const std::string path = (ws_ / "f.json").string();
    // The order and extra arguments are pasted in as raw JSON, so extra has to begin with its own
    // comma.
    write_file(path, R"({"sequence": {"uri": ")" + (ws_ / "feed").string() + R"(", "pattern": ")" + pattern +
                         R"(", "order": )" + order + extra + R"(}, "nodes": [], "edges": []})");
    return path;
  }
  // The content is the same for each object, so what differs between feeds is the names alone.
  void publish(const std::string& name) { write_file(ws_ / "feed" / name, "x"); }
  // A stored sequence ledger of pipeline "f" with one slice per (key, state).
  void ledger(const std::string& id, const std::optional<std::string>& epoch,
              const std::vector<std::pair<std::string, PartitionState>>& slices) {
    Backfill b;
    b.id = id;
    // Matches the name of f.json without its extension, which ties the ledger to the pipeline that
    // the tests write.
    b.pipeline = "f";
    b.pipelinePath = "f.json";
    b.createdAt = "2026-09-10T00:00:00+00:00";
    b.kind = BackfillKind::Sequence;
    b.epoch = epoch;
    for (const auto& [key, state] : slices) {
      PartitionRun s;
      s.key = key;
      s.state = state;
      b.partitions.push_back(s);
    }
    // A fatal assertion needs a void function and leaves only this helper; the calling test
    // carries on after a failed save.
    ASSERT_TRUE(save_backfill(ws_, b));
  }
  fs::path ws_;
};

struct RefusalCase {
  const char* name;
  const char* pattern;
  const char* order;
  const char* object;
  const char* code;
};

// The fixture already derives from the gtest base class, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in that base a second time.
class SequenceRefusals : public SequenceFeed, public ::testing::WithParamInterface<RefusalCase> {};

// The code tells a scheduled check what is wrong with the name: not the feed's shape at all, a
// date or number that does not read, or a pattern whose placeholder disagrees with the order.
TEST_P(SequenceRefusals, NameTheFault) {
  const RefusalCase& c = GetParam();
  publish(c.object);
  auto status = read_sequence_status(ws_, pipeline(c.pattern, c.order));
  // A name that cannot be read does not fail the call. It is listed in the status, and
  // sequence_status_fails then gives the verdict.
  ASSERT_TRUE(status) << status.error();
  ASSERT_EQ(status->refusals.size(), 1u);
  // Both sides are C strings, so they are compared by content and not by pointer.
  EXPECT_STREQ(sequence_refusal_code_name(status->refusals[0].code), c.code);
  EXPECT_EQ(status->refusals[0].expectedPattern, c.pattern);
  EXPECT_TRUE(sequence_status_fails(*status));
}

// A name whose fixed parts fit the pattern is judged by its date or number: 30 February and
// "2026090x" are both invalid dates, not mismatches. "notes.txt" lacks the fixed parts and is a
// mismatch. In the last two cases the name fits the pattern well, but a number placeholder cannot
// serve a date order, nor a date placeholder an integer one.
INSTANTIATE_TEST_SUITE_P(
    Cases, SequenceRefusals,
    ::testing::Values(
        RefusalCase{"other_name", "D{date:YYYYMMDD}.csv", R"({"type": "date"})", "notes.txt", "pattern_mismatch"},
        RefusalCase{"no_such_day", "D{date:YYYYMMDD}.csv", R"({"type": "date"})", "D20260230.csv", "invalid_date"},
        RefusalCase{"letters_in_date", "D{date:YYYYMMDD}.csv", R"({"type": "date"})", "D2026090x.csv",
                    "invalid_date"},
        RefusalCase{"letters_in_number", "{seq}.csv", R"({"type": "integer"})", "7a.csv", "invalid_integer"},
        RefusalCase{"number_in_date_order", "{seq}.csv", R"({"type": "date"})", "7.csv", "pattern_mismatch"},
        RefusalCase{"date_in_number_order", "D{date:YYYYMMDD}.csv", R"({"type": "integer"})", "D20260901.csv",
                    "pattern_mismatch"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(SequenceFeed, TwoNamesOfOnePeriodAreRefusedAsDuplicates) {
  publish("D20260901.csv");
  publish("D20260902.csv");  // the same week
  auto status = read_sequence_status(ws_, pipeline("D{date:YYYYMMDD}.csv", R"({"type": "date", "cadence": "week"})"));
  ASSERT_TRUE(status) << status.error();
  // Under a weekly cadence both dates reduce to Monday 2026-08-31. One name claims that key and
  // the other is refused, so there is one refusal and not two.
  ASSERT_EQ(status->refusals.size(), 1u);
  EXPECT_EQ(status->refusals[0].code, SequenceRefusalCode::DuplicateSequenceKey);
  EXPECT_TRUE(status->refusals[0].detail.starts_with("2026-08-31 is already claimed by ")) << status->refusals[0].detail;
}

TEST_F(SequenceFeed, AFailedLinkBlocksOnlyWhenContinuityIsRequired) {
  publish("D20260901.csv");
  publish("D20260902.csv");
  // The baseline used below is 2026-08-31, so the failed 2026-09-01 is the first link after it and
  // 2026-09-02 waits behind it.
  ledger("bf-f-seq-1", std::nullopt, {{"2026-09-01", PartitionState::Failed}, {"2026-09-02", PartitionState::Requested}});
  // The state, the reason and the expected key are the same with and without continuity; the
  // setting decides only whether the blocked status counts as a failure.
  for (bool continuity : {true, false}) {
    auto status = read_sequence_status(
        ws_, pipeline("D{date:YYYYMMDD}.csv", R"({"type": "date"})",
                      std::string(", \"baseline\": \"2026-08-31\", \"requireContinuity\": ") + (continuity ? "true" : "false")));
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->state, SequenceState::Blocked);
    EXPECT_EQ(status->reason, SequenceBlockReason::PredecessorFailed);
    EXPECT_EQ(status->expected, "2026-09-01");
    EXPECT_EQ(status->nextObserved, "2026-09-02");
    // No link has succeeded yet, so there is no position, and the declared baseline is not
    // reported as one.
    EXPECT_FALSE(status->position);
    EXPECT_EQ(sequence_status_fails(*status), continuity);
  }
}

TEST_F(SequenceFeed, AnAppliedSnapshotStartsAnEpochAndTheNextOneIsPlannedAlone) {
  testing_util::ScopedEnv env("SORBEL_ENVIRONMENT", std::nullopt);
  publish("D20260901.csv");
  publish("F20260903.csv");
  publish("D20260904.csv");
  publish("F20260906.csv");
  publish("F20260908.csv");
  // The slice key equals the epoch, which marks this slice as the snapshot itself, already
  // applied.
  ledger("bf-f-seq-1", std::string("2026-09-03"), {{"2026-09-03", PartitionState::Succeeded}});
  const std::string path = pipeline("D{date:YYYYMMDD}.csv", R"({"type": "date"})",
                                    R"(, "baseline": "2026-08-31", "snapshotPattern": "F{date:YYYYMMDD}.csv")");
  auto status = read_sequence_status(ws_, path);
  ASSERT_TRUE(status) << status.error();
  // The applied snapshot takes the place of the 2026-08-31 declared in the pipeline.
  EXPECT_EQ(status->baseline, "2026-09-03");
  EXPECT_EQ(status->epoch, "2026-09-03");
  // The list keeps all three snapshots, including the applied one; only the candidate is narrowed
  // down to what comes next.
  ASSERT_EQ(status->snapshots.size(), 3u);
  ASSERT_TRUE(status->candidate);
  EXPECT_EQ(status->candidate->key, "2026-09-06");  // the oldest one past the baseline
  // The chain starts after the snapshot: the delta it superseded is no link.
  ASSERT_FALSE(status->links.empty());
  EXPECT_EQ(status->links.front().key, "2026-09-04");

  Backfill planned = plan_sequence_ledger(ws_, *status);
  // The delta of 2026-09-04 is waiting too, but the snapshot of 2026-09-06 already covers it, so
  // the ledger holds the snapshot alone and opens a new epoch under its key.
  ASSERT_EQ(planned.partitions.size(), 1u);
  EXPECT_EQ(planned.epoch, "2026-09-06");
  EXPECT_EQ(planned.kind, BackfillKind::Sequence);
  EXPECT_EQ(planned.partitions[0].params.at("sequence_kind"), "snapshot");
  EXPECT_EQ(planned.partitions[0].params.at("sequence_epoch"), "2026-09-06");
  EXPECT_TRUE(sequence_snapshot_note(*status).starts_with("\nfull snapshot 2026-09-06 supersedes the chain from 2026-09-03"));
  ASSERT_TRUE(store_sequence_ledger(ws_, planned));
  EXPECT_TRUE(planned.id.starts_with("bf-f-seq-")) << planned.id;
  // Loading by the id shows that the record was really written, unlike planning, which only builds
  // it.
  EXPECT_TRUE(load_backfill(ws_, planned.id));
}

struct DefCase {
  const char* name;
  // The sequence block on its own, without the surrounding pipeline document.
  const char* block;
  const char* error;
};

class SequenceDefErrors : public ::testing::TestWithParam<DefCase> {};

TEST_P(SequenceDefErrors, NameTheMember) {
  auto def = read_sequence_def(nlohmann::ordered_json::parse(GetParam().block));
  ASSERT_FALSE(def);
  EXPECT_EQ(def.error(), GetParam().error);
}

// Members are checked in order: the "pattern_number" block also lacks its order, yet the error is
// about the pattern. A cadence that is not text is reported as an unknown variant with its JSON
// value, here 3, while a wrongly typed pattern or flag is reported as a wrong type.
INSTANTIATE_TEST_SUITE_P(
    Cases, SequenceDefErrors,
    ::testing::Values(
        DefCase{"not_object", "[]", "invalid type: expected struct SequenceDef"},
        DefCase{"no_pattern", R"({"order": {"type": "date"}})", "missing field `pattern`"},
        DefCase{"pattern_number", R"({"pattern": 1})", "invalid type for `pattern`, expected a string"},
        DefCase{"no_order", R"({"pattern": "{seq}"})", "missing field `order`"},
        DefCase{"order_without_type", R"({"pattern": "{seq}", "order": {}})", "missing field `type`"},
        DefCase{"unknown_order", R"({"pattern": "{seq}", "order": {"type": "alpha"}})",
                "unknown variant `alpha`, expected `date` or `integer`"},
        DefCase{"unknown_cadence", R"({"pattern": "{seq}", "order": {"type": "date", "cadence": 3}})",
                "unknown variant `3`, expected one of `hour`, `day`, `week`, `month`, `year`"},
        DefCase{"continuity_text", R"({"pattern": "{seq}", "order": {"type": "integer"}, "requireContinuity": "yes"})",
                "invalid type for `requireContinuity`, expected a boolean"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(SequenceDef, BaselineIsMadeCanonical) {
  auto by_number = read_sequence_def(nlohmann::ordered_json::parse(
      R"({"pattern": "{seq}", "order": {"type": "integer"}, "baseline": "007"})"));
  ASSERT_TRUE(by_number);
  // Leading zeros are dropped, so "007" and "7" name the same place in the sequence.
  EXPECT_EQ(by_number->baseline, "7");
  auto by_week = read_sequence_def(nlohmann::ordered_json::parse(
      R"({"pattern": "{seq}", "order": {"type": "date", "cadence": "week"}, "baseline": "2026-09-02"})"));
  ASSERT_TRUE(by_week);
  // Wednesday 2 September is moved back to its Monday, the same form that the week keys of feed
  // objects take.
  EXPECT_EQ(by_week->baseline, "2026-08-31");
}

}  // namespace

// An object name that is not UTF-8 (a file name is any bytes) still gives a JSON answer.
TEST(SequenceStatusJson, ANameThatIsNotUtf8IsWrittenWithAReplacementCharacter) {
  SequenceStatus s;
  s.state = SequenceState::Complete;
  // The byte C3 opens a two-byte UTF-8 sequence, and the text ends right after it, so the
  // character is incomplete.
  s.position = std::string("2025-01-01-caf\xc3");
  std::string text;
  // By default nlohmann::json throws when it writes invalid UTF-8, so the writer has to choose
  // replacement explicitly for this to pass.
  ASSERT_NO_THROW(text = sequence_status_json(s));
  nlohmann::json back = nlohmann::json::parse(text);
  // The three bytes EF BF BD are U+FFFD in UTF-8. The broken byte is replaced and the rest of the
  // name is kept, so the answer stays parseable.
  EXPECT_EQ(back["position"], "2025-01-01-caf\xef\xbf\xbd");
}
