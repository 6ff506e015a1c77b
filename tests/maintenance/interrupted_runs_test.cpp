#include <gtest/gtest.h>

#include <unistd.h>

#include "engine/maintenance/interrupted_runs.h"
#include "engine/records/run_history.h"
#include "engine/records/run_metrics.h"
#include "engine/records/run_receipts.h"
#include "tests/records/run_records_support.h"

namespace sorbel {
namespace {

using namespace run_records_support;

class Sweep : public Workspace {
 protected:
  void receipt(const std::string& id, const std::string& state, std::optional<std::uint32_t> pid) {
    RunReceipt r;
    r.runId = id;
    r.trigger = "manual";
    r.state = state;
    r.status = state == "finished" ? "ok" : state;
    r.pid = pid;
    r.at = "2026-03-01T08:00:00+00:00";
    r.pipelineName = "orders";
    r.pipelinePath = "orders.json";
    r.pipelineHash = "h";
    ASSERT_TRUE(write_run_receipt(ws(), r));
  }
  RunReceipt load(const std::string& id) {
    auto r = load_run_receipt(ws(), id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : RunReceipt{};
  }
};

TEST_F(Sweep, ClosesRunsOfDeadProcessesOnly) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  receipt("dead", "running", exited_pid());
  receipt("queued", "queued", std::nullopt);
  receipt("alive", "running", 1);  // another live process
  receipt("mine-active", "running", self);
  receipt("mine-done", "running", self);
  receipt("done", "finished", std::nullopt);
  fs::copy_file(receipt_path(ws(), "dead"), receipts_dir(ws()) / "upper.JSON");
  fs::copy_file(receipt_path(ws(), "dead"), receipts_dir(ws()) / "dead.json.1.0.tmp");
  lock_active_runs().ids.insert("mine-active");

  testing::internal::CaptureStderr();
  auto swept = reconcile_interrupted_runs(ws());
  std::string err = testing::internal::GetCapturedStderr();
  lock_active_runs().ids.erase("mine-active");

  std::set<std::string> runs(swept.runs.begin(), swept.runs.end());
  EXPECT_EQ(runs, (std::set<std::string>{"dead", "queued", "mine-done"}));
  EXPECT_TRUE(swept.backfills.empty());
  EXPECT_TRUE(err.starts_with("sorbel: 3 run(s) were still marked running and are now "
                              "interrupted: "))
      << err;
  EXPECT_NE(err.find(", "), std::string::npos);
  RunReceipt dead = load("dead");
  EXPECT_EQ(dead.state, "interrupted");
  EXPECT_EQ(dead.status, "interrupted");
  EXPECT_FALSE(dead.pid);
  EXPECT_EQ(load("alive").state, "running");
  EXPECT_EQ(load("mine-active").state, "running");
  EXPECT_EQ(load("done").state, "finished");

  auto history = load_run_history(ws(), "orders");
  ASSERT_EQ(history.size(), 3u);
  RunRecord expected = record_at("2026-03-01T08:00:00+00:00", "interrupted");
  expected.run_id = history[0].run_id;
  EXPECT_EQ(history[0], expected);
  EXPECT_NE(read_file(ws() / "logs" / "sorbel_metrics.prom")
                .find("sorbel_run_last_status{pipeline=\"orders\"} 0\n"),
            std::string::npos);

  // The run this process was running has left its active set: now it is closed too, and
  // nothing is closed twice.
  testing::internal::CaptureStderr();
  EXPECT_EQ(reconcile_interrupted_runs(ws()).runs, std::vector<std::string>{"mine-active"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "sorbel: 1 run(s) were still marked running and are now interrupted: mine-active\n");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(reconcile_interrupted_runs(ws()).runs.empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(load_run_history(ws(), "orders").size(), 4u);
}

// The run closed updates the metrics file from its own history, as a finished run does: another
// pipeline's history, unreadable since the file was written, is not read and keeps its lines.
TEST_F(Sweep, AClosedRunUpdatesTheMetricsFromItsOwnHistory) {
  fs::create_directories(ws() / "runs");
  write_file(run_history_path(ws(), "other"), run_history_text({record_at("2026-02-01T08:00:00+00:00")}));
  ASSERT_TRUE(write_metrics_file(ws()));
  write_file(run_history_path(ws(), "other"), "{");
  receipt("dead", "running", exited_pid());
  testing::internal::CaptureStderr();
  EXPECT_EQ(reconcile_interrupted_runs(ws()).runs, std::vector<std::string>{"dead"});
  testing::internal::GetCapturedStderr();
  const std::string metrics = read_file(ws() / "logs" / "sorbel_metrics.prom");
  EXPECT_NE(metrics.find("sorbel_run_last_status{pipeline=\"orders\"} 0\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("sorbel_run_last_status{pipeline=\"other\"} 1\n"), std::string::npos) << metrics;
}

// The swept record of a killed run holds what its run log says of its nodes: each finish as it
// was logged, the stage started last and never finished stopped (a sink with what became of its
// writes), a view whose finish was still held back stopped as unproven, and nothing of nodes
// that never started or of other runs.
TEST_F(Sweep, AClosedRunKeepsWhatItsRunLogSaysOfItsNodes) {
  receipt("dead", "running", exited_pid());
  const std::string log = R"({"event":"run_started","total_stages":5,"run_id":"dead"}
{"event":"stage_started","node_id":"src","kind":"view","run_id":"dead"}
{"event":"stage_finished","node_id":"src","kind":"view","status":"ok","rows":5,"duration_ms":7,"run_id":"dead"}
{"event":"stage_started","node_id":"keep","kind":"view","run_id":"dead"}
{"event":"stage_started","node_id":"old","kind":"sink","run_id":"other"}
{"event":"stage_finished","node_id":"old","kind":"sink","status":"ok","rows":1,"duration_ms":1,"run_id":"other"}
not a line of json
{"event":"stage_started","node_id":"out","kind":"sink","run_id":"dead"}
{"event":"stage_finished","node_id":"out","kind":"sink","status":"error","rows":null,"duration_ms":3,"error":"x","run_id":"dead"}
{"event":"stage_started","node_id":"out","kind":"sink","run_id":"dead"}
)";
  fs::create_directories(ws() / "logs" / "orders");
  write_file(ws() / "logs" / "orders" / "runtime.log", log);
  testing::internal::CaptureStderr();
  (void)reconcile_interrupted_runs(ws());
  (void)testing::internal::GetCapturedStderr();

  const RunReceipt dead = load("dead");
  EXPECT_EQ(dead.state, "interrupted");
  const std::map<std::string, ReceiptNode> expected = {
      {"src", ReceiptNode{"ok", "view", std::nullopt, 5, 7, std::nullopt}},
      {"keep", ReceiptNode{"stopped", "view", std::nullopt, std::nullopt, std::nullopt,
                           "stopped: the run's process was killed before the stage that reads it finished"}},
      // Started again after its error (a retry), it was running when the process was killed.
      {"out", ReceiptNode{"stopped", "sink", std::nullopt, std::nullopt, std::nullopt,
                          "stopped: the run's process was killed while it ran; what it wrote may be partial, and a "
                          "rerun writes again"}},
  };
  EXPECT_EQ(dead.nodes, expected);
}

TEST_F(Sweep, NoReceiptsFolderIsNothingToDo) {
  testing::internal::CaptureStderr();
  auto swept = reconcile_interrupted_runs(ws());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(swept.runs.empty());
}

}  // namespace
}  // namespace sorbel
