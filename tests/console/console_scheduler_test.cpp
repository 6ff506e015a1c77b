// What one firing of a schedule does in the console: a pipeline under its run lock, recorded
// against its schedules; a plan step by step with its summary line; the refusals on the way.

#include "console/server/scheduler_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/exec/run_records/lock.h"
#include "engine/orchestration/resource_pools.h"
#include "engine/orchestration/schedules/schedule_store.h"
#include "engine/records/run_history.h"
#include "tests/console/console_workspace_support.h"
#include "tests/support/alert_peers.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::ConsoleWorkspace;
using testing_support::real_duckdb;

// A copy of in.csv (or of a missing file, so the run fails) to a file of its own.
std::string firing_copy_pipeline(const fs::path& root, const std::string& source, const std::string& target) {
  // Both paths are joined into the JSON text as they are, so the workspace root must hold no
  // character that JSON escapes. The single edge makes the copy: src reads the source file and out
  // writes the target.
  return R"({"nodes": [
 {"id": "src", "position": {"x": 0, "y": 0},
  "data": {"label": "In", "componentId": "src.csv", "properties": {"path": ")" +
         (root / source).string() + R"("}}},
 {"id": "out", "position": {"x": 1, "y": 0},
  "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": ")" +
         (root / target).string() + R"("}}}],
 "edges": [{"id": "e1", "source": "src", "target": "out"}]})";
}

// A workspace with real pipelines and one stored schedule, all on disk. A test changes the files,
// calls fire to get the printed lines, then reads the effect back through stored_schedule or
// load_run_history. The schedule's id is panel-orders while fire takes orders, so the outcome is
// matched to a schedule by pipeline_id and not by id.
class ScheduleFiring : public testing::Test {
 protected:
  void SetUp() override {
    ws.state().duckdb_program = real_duckdb();
    ws.state().pools = std::make_unique<PoolTable>(PoolCapacities{{"default", 2}});
    ws.put("in.csv", "id\n1\n2\n");
    for (const char* name : {"orders", "returns", "stock"})
      ws.put(fmt::format("pipelines/{}.json", name), firing_copy_pipeline(ws.root(), "in.csv", std::string(name) + ".csv"));
    // This pipeline file exists but its source does not, so the run starts and then fails. That
    // differs from a pipeline whose own file is missing, where no run starts.
    ws.put("pipelines/broken.json", firing_copy_pipeline(ws.root(), "missing.csv", "broken.csv"));
    Schedule s;
    s.id = "panel-orders";
    s.pipeline_id = "orders";
    s.name = "orders";
    s.kind = IntervalKind{60};
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on without the
    // stored schedule.
    ASSERT_TRUE(save_schedules(ws.root(), {s}));
  }
  // The map a firing looks its key up in, from pipeline id to file. The ids gone and evil are left
  // out on purpose: one test needs the lookup to miss, another adds its own entry.
  ConsolePipelineMap pipelines() const {
    ConsolePipelineMap map;
    for (const char* name : {"orders", "returns", "stock", "broken"})
      map[name] = ConsolePipeline{name, ws.root() / "pipelines" / (std::string(name) + ".json"), Json::object()};
    return map;
  }
  // The default schedule has a null planId, which makes the firing run the pipeline named by key;
  // a test passes its own JSON to fire a plan instead.
  std::vector<std::string> fire(const std::string& key, const std::string& schedule = R"({"planId": null})") {
    std::vector<std::string> lines;
    // The sink copies the text into a string because a string_view does not own what it points to,
    // and the lines are read after the call has returned.
    fire_schedule_task(ws.state(), key, Json::parse(schedule), pipelines(),
                       [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
  }
  // Reads the file again on each call, so a test sees what was saved and not a cached copy. It
  // uses EXPECT because gtest's ASSERT macros need a void function, and hands back a default
  // Schedule when nothing could be loaded.
  Schedule stored_schedule() const {
    auto loaded = load_schedules(ws.root());
    EXPECT_TRUE(loaded && loaded->size() == 1u);
    return loaded && !loaded->empty() ? loaded->front() : Schedule{};
  }
  void put_plan(const std::string& plan) { ws.put("plans.json", "[" + plan + "]"); }

  ConsoleWorkspace ws;
};

TEST_F(ScheduleFiring, APipelineRunsUnderItsLockAndIsRecordedAgainstItsSchedule) {
  EXPECT_EQ(fire("orders", R"({"planId": ""})"), std::vector<std::string>{"sorbel-runner: scheduled orders -> ok"});
  Schedule s = stored_schedule();
  EXPECT_EQ(s.last_run_status, "ok");
  EXPECT_TRUE(s.last_run_at.has_value());
  EXPECT_FALSE(s.last_run_error.has_value());
  std::vector<RunRecord> history = load_run_history(ws.root(), "orders");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].trigger, "scheduled");
  // The schedule carries the duration of the history record itself, so the two places cannot show
  // different times for one run.
  EXPECT_EQ(s.last_run_duration_ms, history[0].duration_ms);

  // Another holder of the run lock (a console run, another process): skipped, nothing recorded.
  auto held = open_run_lock(ws.root(), "orders");
  // The lock stays in held until the test ends, so the firing below meets it.
  ASSERT_TRUE(held);
  EXPECT_EQ(fire("orders"),
            std::vector<std::string>{"sorbel-runner: scheduled orders already running elsewhere, skipped"});
  EXPECT_EQ(load_run_history(ws.root(), "orders").size(), 1u);
  // s was read before the skipped firing, so an equal time shows that the skip left the schedule
  // untouched.
  EXPECT_EQ(stored_schedule().last_run_at, s.last_run_at);
}

TEST_F(ScheduleFiring, AFailedRunAndAMissingFileAreRecordedAsErrors) {
  // The stored schedule is pointed at the pipeline about to fire; otherwise the outcome would have
  // no schedule to be written to. Saving the same id again keeps the list at the one entry
  // stored_schedule expects.
  Schedule s = stored_schedule();
  s.pipeline_id = "broken";
  ASSERT_TRUE(save_schedules(ws.root(), {s}));
  EXPECT_EQ(fire("broken"), std::vector<std::string>{"sorbel-runner: scheduled broken -> error"});
  EXPECT_EQ(stored_schedule().last_run_status, "error");
  EXPECT_TRUE(stored_schedule().last_run_error.has_value());

  // This id is neither in pipelines() nor on disk.
  s.pipeline_id = "gone";
  ASSERT_TRUE(save_schedules(ws.root(), {s}));
  // One text serves both checks: printed with the program's prefix, stored without it.
  const std::string text =
      "scheduled pipeline 'gone' has no pipeline file in the workspace; it was probably renamed, moved or deleted";
  EXPECT_EQ(fire("gone"), std::vector<std::string>{"sorbel-runner: " + text});
  Schedule recorded = stored_schedule();
  EXPECT_EQ(recorded.last_run_status, "error");
  // No run started, so the duration is a recorded zero and not an absent value.
  EXPECT_EQ(recorded.last_run_duration_ms, 0u);
  EXPECT_EQ(recorded.last_run_error, text);
}

// A schedule runs on the server's word, no admin's: a pipeline that is not deployed (a JSON file
// with nodes a run wrote, one an operator scheduled) is not run, and the firing says why.
TEST_F(ScheduleFiring, ASchedulesPipelineRunsOnlyWhenDeployed) {
  // The shell node would create this file, so its absence at the end proves that the node did not
  // run, whatever the printed line says.
  const fs::path ran = ws.root() / "shell-ran";
  ws.put("out/evil.json", R"({"nodes": [{"id": "sh", "position": {"x": 0, "y": 0}, "data": {"label": "Sh",
      "componentId": "code.shell", "properties": {"code": "touch ')" + ran.string() + R"('"}}}], "edges": []})");
  Schedule s = stored_schedule();
  s.pipeline_id = "evil";
  ASSERT_TRUE(save_schedules(ws.root(), {s}));
  ConsolePipelineMap map = pipelines();
  // The map names the file and the file exists, so the refusal cannot come from the missing-file
  // check.
  map["evil"] = ConsolePipeline{"evil", ws.root() / "out" / "evil.json", Json::object()};
  std::vector<std::string> lines;
  fire_schedule_task(ws.state(), "evil", Json::parse(R"({"planId": null})"), map,
                     [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("out/evil.json is not a deployed pipeline"), std::string::npos) << lines[0];
  EXPECT_EQ(stored_schedule().last_run_status, "error");
  EXPECT_FALSE(fs::exists(ran));
}

// A firing that never started a run (its file is gone) is a failure for the alert rules.
TEST_F(ScheduleFiring, AFiringThatNeverStartedGoesToTheAlertRules) {
  // With a proxy variable set, the webhook request could be sent to the proxy instead of the local
  // receiver.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
                           "SORBEL_PROXY", "SORBEL_HTTPS_PROXY"})
    ::unsetenv(name);
  // The receiver has to be up before alerts.json is written, because the rule holds its URL.
  alert_testing::AlertPeer receiver;
  ASSERT_TRUE(receiver.start(ws.root(), "receiver", alert_testing::kAlertReceiverScript));
  ws.put("alerts.json", R"({"rules": [{"match": "gone", "on": ["failure"], "cooldownMinutes": 0,
                             "channel": "webhook", "url": ")" + receiver.url("/hook") + R"("}]})");
  // The stored schedule still names orders, so the alert goes out even though no schedule matches
  // the fired key.
  fire("gone");
  std::vector<nlohmann::json> sent = receiver.records();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0]["body"].get<std::string>().find("has no pipeline file in the workspace"), std::string::npos)
      << sent[0]["body"];
}

struct PlanFiringCase {
  const char* name;
  const char* plan;
  const char* line;
};

// ScheduleFiring is already a testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class PlanFiring : public ScheduleFiring, public testing::WithParamInterface<PlanFiringCase> {};

TEST_P(PlanFiring, RunsTheStepsAndPrintsTheSummary) {
  put_plan(GetParam().plan);
  // The plan decides what runs, not the key orders. The whole vector is compared, so a plan prints
  // its one summary line and none per pipeline.
  EXPECT_EQ(fire("orders", R"({"planId": "nightly"})"), std::vector<std::string>{GetParam().line});
  // A plan firing records nothing against the schedule it came from.
  EXPECT_FALSE(stored_schedule().last_run_at.has_value());
}

// A pipeline that ran and failed counts as run: broken followed by a stop gives 1 of 1 + 3 = 4,
// and with continueOnFailure 3 of 1 + 2 = 3, though the plan is still failed. The first case also
// shows that a step may name a pipeline with its folder, its .json ending or blanks around it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanFiring,
    testing::Values(
        PlanFiringCase{"all_ok",
                       R"({"id": "nightly", "steps": [{"name": "a", "pipelines": ["orders", "pipelines/returns.json"]},
                                                      {"name": "b", "pipelines": [" stock.json "]}]})",
                       "sorbel-runner: plan 'nightly' ok (3 of 3 pipelines ran)"},
        PlanFiringCase{"stops_after_a_failed_step",
                       R"({"id": "nightly", "stopOnFailure": true,
                           "steps": [{"name": "a", "pipelines": ["broken"]},
                                     {"name": "b", "pipelines": ["orders", "returns", "stock"]}]})",
                       "sorbel-runner: plan 'nightly' failed (1 of 4 pipelines ran)"},
        PlanFiringCase{"step_continues_on_failure",
                       R"({"id": "nightly", "stopOnFailure": true,
                           "steps": [{"name": "a", "pipelines": ["broken"], "continueOnFailure": true},
                                     {"name": "b", "pipelines": ["orders", "returns"]}]})",
                       "sorbel-runner: plan 'nightly' failed (3 of 3 pipelines ran)"},
        PlanFiringCase{"unknown_plan", R"({"id": "weekly", "steps": [{"name": "a", "pipelines": ["orders"]}]})",
                       "sorbel-runner: schedule fires plan 'nightly', which does not exist"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScheduleFiring, APlanPipelineWhoseRunLockIsHeldFails) {
  // The plan does not set stopOnFailure, so step b runs after step a has failed. The locked
  // pipeline is not counted as run, unlike one that starts and fails, which gives 1 of 2.
  put_plan(R"({"id": "nightly", "steps": [{"name": "a", "pipelines": ["orders"]},
                                          {"name": "b", "pipelines": ["returns"]}]})");
  auto held = open_run_lock(ws.root(), "orders");
  ASSERT_TRUE(held);
  EXPECT_EQ(fire("orders", R"({"planId": "nightly"})"),
            std::vector<std::string>{"sorbel-runner: plan 'nightly' failed (1 of 2 pipelines ran)"});
  EXPECT_TRUE(load_run_history(ws.root(), "orders").empty());
}

TEST_F(ScheduleFiring, AnUnreadablePlansFileIsReported) {
  ws.put("plans.json", "[{");
  std::vector<std::string> lines = fire("orders", R"({"planId": "nightly"})");
  ASSERT_EQ(lines.size(), 1u);
  // Just the start is compared, since the parser's own message follows it.
  EXPECT_TRUE(lines[0].starts_with("sorbel-runner: scheduled plan 'nightly': parse ")) << lines[0];
}

}  // namespace
}  // namespace sorbel
