/*
 * Checks what a finished run leaves on disk: the record built from its result, the history file,
 * the materialization event and the metrics file. The tests work on real files: a record is built
 * or put together by hand, handed to record_run_history with a workspace folder and a pipeline
 * name, then read back through load_run_history or compared as raw text. Failure paths are part of
 * the contract, so stderr is captured and the warnings are checked too. Writers of one history
 * share a store lock, which is tested both by holding it and by forking several writers.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/exec/run_records/store_lock.h"
#include "engine/lineage/asset_catalog.h"
#include "engine/records/materialization_log.h"
#include "engine/records/run_receipts.h"
#include "engine/records/run_recording.h"
#include "tests/records/run_records_support.h"

namespace sorbel {
namespace {

using namespace run_records_support;

class History : public Workspace {};

// The workspace path does not exist, so there is no catalog to take assets from. The nodes go in
// as z, a, m and come out sorted by name, which is why z is expected at index 2.
TEST(RunRecords, BuiltFromTheRunResult) {
  RunResult result;
  result.status = RunStatus::Error;
  result.duration_ms = 1500;
  result.error = "boom";
  result.category = "query";
  NodeRunStatus sink;
  sink.kind = "sink";
  sink.rows = 5;
  sink.duration_ms = 7;
  sink.component = "snk.csv";
  NodeRunStatus view;
  view.kind = "view";
  view.rows = 100;
  NodeRunStatus counted_sink;
  counted_sink.kind = "sink";
  result.nodes = {{"z", sink}, {"a", view}, {"m", counted_sink}};
  RunRecord r = build_run_record("/nonexistent", "p", result, "manual");
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.rows, 5u);  // only sinks count, and a sink without a count adds nothing
  EXPECT_EQ(r.node_count, 3u);
  EXPECT_FALSE(r.run_id);
  EXPECT_TRUE(r.assets.empty());
  ASSERT_EQ(r.nodes.size(), 3u);
  EXPECT_EQ(r.nodes[0].node, "a");
  // Field order matters here: node, component, duration in milliseconds, rows. The 7 is the
  // duration and the 5 the row count.
  EXPECT_EQ(r.nodes[2], (NodeMetric{"z", "snk.csv", 7, 5}));
  // UTC is spelled as an offset, not as "Z".
  EXPECT_TRUE(r.at.ends_with("+00:00"));
}

// Touches are the catalog's entries for this pipeline, joined by node name to the row counts of
// the run. Of the four entries below, the one of "other" drops out, "out" brings its 4 rows, "in"
// has no count to bring, and "never", which is not in the result at all, still gives a touch
// without a count.
TEST_F(History, AssetTouchesComeFromTheSavedCatalogNotFromWhatTheRunDid) {
  RunResult result;
  result.status = RunStatus::Ok;
  NodeRunStatus out;
  out.kind = "sink";
  out.rows = 4;
  NodeRunStatus in;  // ran, but reported no row count
  in.kind = "view";
  result.nodes = {{"out", out}, {"in", in}};
  // No catalog: no touches, and none is built.
  EXPECT_TRUE(build_run_record(ws(), "orders", result, "manual").assets.empty());
  EXPECT_FALSE(fs::exists(catalog_path(ws())));

  Catalog catalog;
  catalog.assets = {{"/lake/a.parquet", "file", {}}, {"/raw/in.csv", "file", {}}};
  catalog.touches = {{"orders", "in", "src.csv", "/raw/in.csv", TouchDirection::Read},
                     {"other", "out", "snk.parquet", "/lake/b.parquet", TouchDirection::Write},
                     {"orders", "out", "snk.parquet", "/lake/a.parquet", TouchDirection::Write},
                     {"orders", "never", "snk.parquet", "/lake/a.parquet", TouchDirection::Write}};
  fs::create_directories(ws() / ".sorbel");
  write_file(catalog_path(ws()), catalog_text(catalog));
  RunRecord r = build_run_record(ws(), "orders", result, "manual");
  // Catalog order is kept and a repeated path is not merged: /lake/a.parquet appears once for each
  // of the two nodes that write it.
  EXPECT_EQ(r.assets, (std::vector<AssetTouch>{{"/raw/in.csv", "read", std::nullopt},
                                               {"/lake/a.parquet", "write", 4},
                                               {"/lake/a.parquet", "write", std::nullopt}}));
  // A catalog that does not read leaves the touches empty; the record is still made.
  write_file(catalog_path(ws()), "{\"pipelines\":");
  EXPECT_TRUE(build_run_record(ws(), "orders", result, "manual").assets.empty());
}

// 51 records go in, run-0 and then run-1 to run-50. The last append pushes run-0 out, and the list
// stays oldest first.
TEST_F(History, ExactFileTextAndKeepsTheNewest50WithNodesOnlyOnTheLast) {
  RunRecord first = record_at("2026-03-01T07:15:02.250+00:00");
  first.run_id = "run-0";
  first.nodes = {{"n", std::nullopt, 3, std::nullopt}};
  ASSERT_TRUE(record_run_history(ws(), "orders", first));
  // Pins the stored form. Node fields without a value are left out, not written as null: this node
  // has neither a component nor a rows key. Record keys use underscores while the node's
  // durationMs does not, so a change to either spelling changes the format.
  EXPECT_EQ(read_file(run_history_path(ws(), "orders")), R"([
  {
    "run_id": "run-0",
    "at": "2026-03-01T07:15:02.250+00:00",
    "status": "ok",
    "duration_ms": 0,
    "rows": 0,
    "node_count": 0,
    "trigger": "manual",
    "nodes": [
      {
        "node": "n",
        "durationMs": 3
      }
    ]
  }
])");
  for (int i = 1; i <= 50; ++i) {
    // The counter stops at 50, so the seconds never wrap and the times rise together with the run
    // ids.
    RunRecord r = record_at(fmt::format("2026-03-01T07:15:{:02}+00:00", i % 60));
    r.run_id = fmt::format("run-{}", i);
    r.nodes = {{"n", std::nullopt, 1, 1}};
    ASSERT_TRUE(record_run_history(ws(), "orders", r));
  }
  auto history = load_run_history(ws(), "orders");
  ASSERT_EQ(history.size(), 50u);
  EXPECT_EQ(history.front().run_id, "run-1");
  EXPECT_EQ(history.back().run_id, "run-50");
  for (std::size_t i = 0; i + 1 < history.size(); ++i) EXPECT_TRUE(history[i].nodes.empty());
  EXPECT_EQ(history.back().nodes.size(), 1u);
  // Spells out the path instead of asking run_history_path for it, and shows that no newline
  // follows the closing bracket.
  EXPECT_EQ(read_file(ws() / "runs" / "orders.json").back(), ']');
  for (const auto& e : fs::directory_iterator(ws() / "runs"))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

// A damaged history text and what the warning must say of it. The name also becomes part of the
// test's name, so it has to stay within letters, digits and underscores.
struct BrokenHistoryCase {
  std::string_view name;
  std::string text;
  std::string reason;  // a part of the reason the warning gives
};

// Parameterized tests need TestWithParam as a base, so this fixture keeps a scratch folder of its
// own and offers the same ws() as the others.
class BrokenHistory : public testing::TestWithParam<BrokenHistoryCase> {
 protected:
  fs::path ws() const { return dir_.path(); }
  ScratchDir dir_;
};

// Finds the files put aside for pipeline "p", the name used by the parameterized test. Directory
// order is unspecified, so two results can be compared as lists only while they hold at most one
// entry, which that test asserts first.
std::vector<fs::path> set_aside_histories(const fs::path& runs) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(runs))
    if (e.path().filename().string().starts_with("p.json.unreadable-")) out.push_back(e.path());
  return out;
}

// A history that cannot be read is kept under a new name, said once, and a new one begins.
TEST_P(BrokenHistory, IsSetAsideWithAWarningAndANewHistoryStarts) {
  const BrokenHistoryCase& c = GetParam();
  fs::create_directories(ws() / "runs");
  write_file(run_history_path(ws(), "p"), c.text);
  EXPECT_TRUE(load_run_history(ws(), "p").empty());
  // Must be read before the run is recorded: recording moves the damaged file away, and the reason
  // printed then is compared with this one. load_run_history gives an empty list without telling
  // why.
  auto read = read_run_history(ws(), "p");
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find(c.reason), std::string::npos) << read.error();

  testing::internal::CaptureStderr();
  ASSERT_TRUE(record_run_history(ws(), "p", record_at("t1")));
  const std::string first = testing::internal::GetCapturedStderr();
  const std::vector<fs::path> aside = set_aside_histories(ws() / "runs");
  ASSERT_EQ(aside.size(), 1u);
  // The name's end is random: 12 letters and digits after the marker.
  const std::string name = aside[0].filename().string();
  EXPECT_EQ(name.size(), std::string("p.json.unreadable-").size() + 12) << name;
  // The damaged text survives byte for byte under its new name.
  EXPECT_EQ(read_file(aside[0]), c.text);
  EXPECT_EQ(first, fmt::format("sorbel: the run history {} could not be read ({}); it was kept as {} "
                               "and a new history starts with this run.\n",
                               run_history_path(ws(), "p").string(), read.error(), aside[0].string()));
  ASSERT_EQ(load_run_history(ws(), "p").size(), 1u);

  // The second run finds a readable history, so it neither warns nor sets anything aside, and its
  // record joins the first.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(record_run_history(ws(), "p", record_at("t2")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(set_aside_histories(ws() / "runs"), aside);
  EXPECT_EQ(load_run_history(ws(), "p").size(), 2u);
}

// The repeated_key record has its other fields in place, so the second "at" is what makes it fail.
// In "[\xff]" the bracket ends the hex escape, which makes the text three bytes long.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenHistory,
    testing::Values(
        BrokenHistoryCase{"not_a_list", R"({"at":"x"})", "expected a sequence"},
        BrokenHistoryCase{"cut_off", "[{\"at\":", "EOF while parsing"},
        BrokenHistoryCase{"repeated_key",
                          R"([{"at":"x","at":"y","status":"ok","duration_ms":0,"rows":0,"node_count":0,"trigger":"m"}])",
                          "duplicate field"},
        BrokenHistoryCase{"missing_field", R"([{"at":"x"}])", "missing field"},
        BrokenHistoryCase{"not_utf8", "[\xff]", "stream did not contain valid UTF-8"}),
    [](const auto& i) { return std::string(i.param.name); });

// A file that is not there means a first run, not damage, so nothing is printed or set aside, in
// contrast to the BrokenHistory cases.
TEST_F(History, AMissingHistoryIsEmptyWithoutAWord) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(record_run_history(ws(), "p", record_at("t")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(load_run_history(ws(), "p").size(), 1u);
  for (const auto& e : fs::directory_iterator(ws() / "runs"))
    EXPECT_EQ(e.path().filename().string().find(kUnreadableHistoryMarker), std::string::npos);
}

TEST_F(History, RefusesNamesThatAreNotAFileOfTheRunsFolder) {
  // A name past 200 bytes would make receipt file names longer than a file name may be.
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("a\\b"), std::string("c:d"), std::string("../escape"),
                          std::string(201, 'n')}) {
    auto r = record_run_history(ws(), bad, record_at("t"));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::Config) << bad;
  }
  // Where "../escape" would have landed if it had been joined to the runs folder.
  EXPECT_FALSE(fs::exists(ws() / "escape.json"));
  // Not even the folder was created, so a name is checked before the disk is touched.
  EXPECT_FALSE(fs::exists(ws() / "runs"));
  EXPECT_TRUE(check_run_history_name("my pipeline.v2"));
  // The limit is inclusive: 200 bytes pass here, while 201 were refused above.
  EXPECT_TRUE(check_run_history_name(std::string(200, 'n')));
  // Bytes count, not characters: 101 two-byte letters are 202 bytes.
  std::string letters;
  for (int i = 0; i < 101; ++i) letters += "\xC3\xA9";
  EXPECT_FALSE(check_run_history_name(letters));
  EXPECT_EQ(check_run_history_name(std::string(300, 'n')).error().message(),
            "the pipeline name \"" + std::string(300, 'n') +
                "\" cannot name a run history: it is 300 bytes long, and a name may take at most "
                "200 bytes (give a shorter one with --name)");
}

TEST_F(History, ABusyHistoryLockLosesTheRecordInsteadOfWritingUnlocked) {
  // Written under a capital O, so that the checks below can tell that the timed-out write changed
  // neither this history nor created its own.
  ASSERT_TRUE(record_run_history(ws(), "Orders", record_at("t1")));
  // Names differing only in letter case share one lock.
  LockHolder holder(store_lock_path(ws(), "store", history_lock_name("ORDERS")));
  ASSERT_TRUE(holder.holding());
  testing::internal::CaptureStderr();
  bool written = record_run_history_or_warn(ws(), "orders", record_at("t2"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(written);
  // The lock is named in lower case in the message, and the caller is told what else misses the
  // record besides the history.
  EXPECT_EQ(err,
            "sorbel: the orders run finished but its record could not be written (Timed out "
            "waiting to write history-orders). It is missing from run history, freshness and "
            "alerting, and nothing subscribed to what it published will be triggered by it.\n");
  // Needs a file system that tells letter case apart, as Orders.json exists by now and orders.json
  // must not.
  EXPECT_FALSE(fs::exists(run_history_path(ws(), "orders")));
  EXPECT_EQ(load_run_history(ws(), "Orders").size(), 1u);
  // With the holder gone the same kind of call gets through, so a timeout leaves nothing behind
  // that would block later runs.
  holder.kill_holder();
  EXPECT_TRUE(record_run_history_or_warn(ws(), "orders", record_at("t3")));
}

TEST_F(History, ConcurrentAppendsFromSeveralProcessesAreAllKept) {
  // 4 * 10 = 40 records stay below the 50 that a history keeps. A product above 50 would let
  // trimming drop records and fail the count below.
  constexpr int kWriters = 4, kEach = 10;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child answers through its exit status, as a failed expectation in it would not reach
      // the parent. Leaving by _exit skips destructors, so the fixture does not clean up the
      // folder while others still write.
      bool ok = true;
      for (int i = 0; i < kEach; ++i) {
        RunRecord r = record_at("t");
        r.run_id = fmt::format("w{}-{}", w, i);
        // The call stands before "&& ok" so that it still runs after an earlier failure.
        ok = record_run_history(ws(), "shared", r).has_value() && ok;
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal fails here too, as WIFEXITED is then false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto history = load_run_history(ws(), "shared");
  // A set, so a record stored twice cannot make up for a lost one.
  std::set<std::string> ids;
  for (const auto& r : history) ids.insert(r.run_id.value_or(""));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kWriters * kEach));
}

TEST_F(History, EventsOfPublishingRuns) {
  // The receipt has to be on disk first: the event gets its releaseId and partitionKey from it by
  // run id, and the record below is given neither.
  RunReceipt receipt;
  receipt.runId = "run-1";
  receipt.at = receipt.status = receipt.pipelineName = receipt.pipelinePath = "x";
  receipt.pipelineHash = "h";
  receipt.releaseId = "rel-7";
  receipt.partitionKey = "2026-03-01";
  ASSERT_TRUE(write_run_receipt(ws(), receipt));
  RunRecord r = record_at("2026-03-01T07:15:02.250+00:00");
  r.run_id = "run-1";
  r.unchanged = true;  // still publishes
  // One read between two writes of the same asset: the event lists the writes alone and does not
  // remove the repeat.
  r.assets = {{"db.orders", "write", 4}, {"src.csv", "read", 4}, {"db.orders", "write", 2}};
  auto e = build_materialization_event(ws(), "orders", r);
  ASSERT_TRUE(e);
  EXPECT_EQ(*serialize_event_line(*e),
            R"({"eventId":"mat-5efcd435f5114478","pipelineId":"orders","runId":"run-1",)"
            R"("releaseId":"rel-7","partitionKey":"2026-03-01","trigger":"manual",)"
            R"("committedAt":"2026-03-01T07:15:02.250+00:00","assets":["db.orders","db.orders"]})");
  // A run without an id still publishes, under an event id that differs from the one above.
  RunRecord anonymous = r;
  anonymous.run_id.reset();
  EXPECT_EQ(build_materialization_event(ws(), "orders", anonymous)->eventId, "mat-9d43c499160a88dd");
  // Each copy differs from the publishing record in one respect, so a missing event can be put
  // down to that.
  struct NoEvent { std::string_view why; RunRecord record; };
  RunRecord failed = r, incomplete = r, reads_only = r;
  failed.status = "error";
  incomplete.incomplete = true;
  reads_only.assets = {{"src.csv", "read", 4}};
  for (const auto& c : {NoEvent{"failed", failed}, NoEvent{"incomplete", incomplete},
                        NoEvent{"reads only", reads_only}})
    EXPECT_FALSE(build_materialization_event(ws(), "orders", c.record)) << c.why;

  // Recording appends history and event together; twice gives two equal events.
  ASSERT_TRUE(record_run_history(ws(), "orders", r));
  ASSERT_TRUE(record_run_history(ws(), "orders", r));
  // Equal records give equal event ids whenever they are recorded, and reading does not drop the
  // repeat.
  auto events = read_materialization_events(ws());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], events[1]);
  EXPECT_EQ(load_run_history(ws(), "orders").size(), 2u);
  EXPECT_TRUE(fs::exists(ws() / "logs" / "sorbel_metrics.prom"));
}

// A folder cannot be appended to, so the event write fails while the history write succeeds. The
// call still reports success, and the lost event shows on stderr alone.
TEST_F(History, AFailedEventAppendWarnsAndTheHistoryStands) {
  fs::create_directories(ws() / ".sorbel" / "materializations.ndjson");  // a folder in its place
  RunRecord r = record_at("t");
  r.assets = {{"a", "write", std::nullopt}};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(record_run_history(ws(), "orders", r));
  std::string err = testing::internal::GetCapturedStderr();
  // The reason between the brackets is left open, so the two ends are compared separately.
  EXPECT_TRUE(err.starts_with("sorbel: orders; published but its materialization event was not "
                              "recorded ("))
      << err;
  EXPECT_TRUE(err.ends_with("). Downstream triggers will not see it until the log is reconciled.\n"));
  EXPECT_EQ(load_run_history(ws(), "orders").size(), 1u);
}

}  // namespace
}  // namespace sorbel
