// The recorded run as every front end calls it: what it refuses before anything is recorded,
// the order of its events, and the run lock it hands back to its caller.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/exec/run_records/lock.h"
#include "engine/records/run_history.h"
#include "engine/records/run_receipts.h"
#include "engine/runs/follow_loop.h"
#include "engine/runs/recorded_run.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::real_duckdb;
using testing_support::ScratchDir;
using testing_support::write_file;

// Relative paths would be read from the test program's folder: the pipeline names its files
// in the scratch folder.
std::string copy_pipeline(const fs::path& dir) {
  return R"({"nodes": [
 {"id": "src", "position": {"x": 0, "y": 0},
  "data": {"label": "In", "componentId": "src.csv", "properties": {"path": ")" + (dir / "in.csv").string() + R"("}}},
 {"id": "out", "position": {"x": 1, "y": 0},
  "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": ")" + (dir / "out.csv").string() + R"("}}}],
 "edges": [{"id": "e1", "source": "src", "target": "out"}]})";
}

class RecordedRunTest : public testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "in.csv", "id\n1\n2\n");
    write_file(dir / "copy.json", copy_pipeline(dir.path()));
  }
  RecordedRunRequest request() const {
    RecordedRunRequest r;
    r.run.pipeline = dir / "copy.json";
    r.run.duckdb = real_duckdb();
    return r;
  }
  bool any_receipt() const { return fs::exists(receipts_dir(dir.path())); }
  ScratchDir dir;
};

TEST_F(RecordedRunTest, HoldsTheRunLockUntilTheCallerDropsTheRun) {
  std::vector<std::string> seen;
  RecordedRunEvents events;
  events.on_locked = [&](const PreparedRun& run) {
    // Locked before the run id is announced: a second caller is refused from here on.
    EXPECT_FALSE(open_run_lock(run.workspace, run.run_name));
    seen.push_back("locked " + run.run_name);
  };
  events.on_run_id = [&](const std::string& id) { seen.push_back(id); };
  testing::internal::CaptureStderr();
  auto run = run_recorded_pipeline(request(), events);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->result.status, RunStatus::Ok) << run->result.error.value_or("");
  EXPECT_TRUE(run->recorded);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "locked copy");
  EXPECT_EQ(seen[1], run->prepared.run_id);
  EXPECT_TRUE(seen[1].starts_with("run-manual-copy-"));

  auto receipt = load_run_receipt(dir.path(), run->prepared.run_id);
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->state, "finished");
  EXPECT_EQ((*receipt)->trigger, "manual");
  EXPECT_EQ(load_run_history(dir.path(), "copy").size(), 1u);

  EXPECT_FALSE(open_run_lock(dir.path(), "copy"));
  run = std::unexpected(EngineError::other("dropped"));
  EXPECT_TRUE(open_run_lock(dir.path(), "copy"));
}

// A retry is named and recorded as one, and its parent is kept on the receipt.
TEST_F(RecordedRunTest, ARetryNamesItsParent) {
  RecordedRunRequest r = request();
  r.parent_run_id = "run-manual-copy-1";
  testing::internal::CaptureStderr();
  auto run = run_recorded_pipeline(r, {});
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE(run->prepared.run_id.starts_with("run-retry-copy-"));
  auto receipt = load_run_receipt(dir.path(), run->prepared.run_id);
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->trigger, "retry");
  EXPECT_EQ((*receipt)->parentRunId, "run-manual-copy-1");
}

TEST_F(RecordedRunTest, RefusalsRecordAndLockNothing) {
  bool started = false;
  RecordedRunEvents events;
  events.on_locked = [&](const PreparedRun&) { started = true; };

  // A stop raised while the run is prepared ends it as cancelled, not as a failure to start.
  RecordedRunRequest stopped = request();
  stopped.cancel = std::make_shared<std::atomic<bool>>(true);
  auto cancelled = run_recorded_pipeline(stopped, events);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);

  RecordedRunRequest bad_name = request();
  bad_name.run.name = "a/b";
  auto refused = run_recorded_pipeline(bad_name, events);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Config);

  auto held = acquire_pipeline_run_lock(dir.path(), "copy");
  ASSERT_TRUE(held);
  auto locked = run_recorded_pipeline(request(), events);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().message().starts_with("copy is already running in this workspace"))
      << locked.error().message();

  EXPECT_FALSE(started);
  EXPECT_FALSE(any_receipt());
}

NodeRunStatus counted(const char* kind, std::uint64_t rows) {
  NodeRunStatus n;
  n.kind = kind;
  n.rows = rows;
  return n;
}

TEST(FollowPassRows, SinksCountWhenThereAreAny) {
  RunResult with_sinks;
  with_sinks.nodes = {{"src", counted("source", 10)}, {"a", counted("sink", 3)}, {"b", counted("sink", 4)}};
  EXPECT_EQ(follow_pass_rows(with_sinks), 7u);
  RunResult without_sinks;
  without_sinks.nodes = {{"src", counted("source", 10)}, {"t", counted("transform", 5)}};
  EXPECT_EQ(follow_pass_rows(without_sinks), 15u);
  EXPECT_EQ(follow_pass_rows(RunResult{}), 0u);
}

}  // namespace
}  // namespace sorbel
