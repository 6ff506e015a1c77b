// Console runs: what a launch refuses before anything is recorded, the outcome and records of a
// real run of a small CSV pipeline, the pool wait and its receipts, cancellation, the run lock,
// and the small readers around the launch.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "console/editor/run_record.h"
#include "console/routes/run_launcher.h"
#include "engine/base/files/pipeline_bytes.h"
#include "engine/context/workspace/deployed_pipelines.h"
#include "engine/exec/run_records/lock.h"
#include "engine/orchestration/resource_pools.h"
#include "engine/records/run_history.h"
#include "engine/records/run_receipts.h"
#include "tests/console/console_workspace_support.h"
#include "tests/support/alert_peers.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::ConsoleWorkspace;
using testing_support::real_duckdb;

// A copy from in.csv to out.csv; absolute paths, since DuckDB reads relative ones from the test
// program's folder. `extra` goes into the document's top level.
std::string launcher_copy_pipeline(const fs::path& root, const std::string& source = "in.csv",
                                   const std::string& extra = "") {
  return R"({)" + extra + R"("nodes": [
 {"id": "src", "position": {"x": 0, "y": 0},
  "data": {"label": "In", "componentId": "src.csv", "properties": {"path": ")" +
         (source.starts_with("${") ? source : (root / source).string()) + R"("}}},
 {"id": "out", "position": {"x": 1, "y": 0},
  "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": ")" +
         (root / "out.csv").string() + R"("}}}],
 "edges": [{"id": "e1", "source": "src", "target": "out"}]})";
}

class ConsoleRunLauncher : public testing::Test {
 protected:
  void SetUp() override {
    ws.state().duckdb_program = real_duckdb();
    ws.state().pools = std::make_unique<PoolTable>(PoolCapacities{{"default", 1}});
    ws.put("in.csv", "id\n1\n2\n3\n");
    ws.put("pipelines/orders.json", launcher_copy_pipeline(ws.root()));
  }
  ConsoleLaunchRequest request(std::string file) const {
    ConsoleLaunchRequest r;
    r.file = std::move(file);
    r.trigger = "manual";
    return r;
  }
  std::vector<RunReceipt> receipts() const {
    std::vector<RunReceipt> out;
    std::error_code ec;
    if (!fs::exists(receipts_dir(ws.root()), ec)) return out;
    for (const auto& entry : fs::directory_iterator(receipts_dir(ws.root()))) {
      if (entry.path().extension() != ".json") continue;
      auto loaded = load_run_receipt(ws.root(), entry.path().stem().string());
      if (loaded && *loaded) out.push_back(**loaded);
    }
    return out;
  }
  bool running_empty() {
    std::lock_guard lock(ws.state().running_pipelines.mu);
    return ws.state().running_pipelines.value.empty();
  }
  ConsoleWorkspace ws;
};

TEST_F(ConsoleRunLauncher, RunsAndRecordsAPipeline) {
  ws.put("pipelines/orders.json",
         launcher_copy_pipeline(ws.root(), "in.csv",
                                R"("parameters": {"region": {"type": "string"}}, )"));
  ConsoleLaunchRequest r = request("pipelines/orders.json");
  r.params = {{"region", "eu"}};
  auto launch = launch_console_run(ws.state(), r);
  ASSERT_TRUE(launch) << launch.error();
  const Json& outcome = launch->get();

  // Keys in their documented order, nodes by id.
  std::vector<std::string> keys;
  for (const auto& [key, value] : outcome.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "runId", "status", "durationMs", "error", "nodes"}));
  EXPECT_EQ(outcome["id"], "orders");
  const std::string run_id = outcome["runId"].get<std::string>();
  EXPECT_TRUE(run_id.starts_with("run-manual-orders-")) << run_id;
  EXPECT_EQ(outcome["status"], "ok") << outcome.dump();
  EXPECT_TRUE(outcome["error"].is_null());
  ASSERT_EQ(outcome["nodes"].size(), 2u);
  EXPECT_EQ(outcome["nodes"][0]["id"], "out");
  EXPECT_EQ(outcome["nodes"][1]["id"], "src");
  EXPECT_EQ(outcome["nodes"][1]["status"], "ok");
  EXPECT_EQ(outcome["nodes"][1]["rows"], 3);
  EXPECT_FALSE(run_outcome_error(launch));

  // The receipt is finished, with the parameters and where they came from; the history holds
  // the run under its id; the pool slot and the running mark are given back.
  auto receipt = load_run_receipt(ws.root(), run_id);
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->state, "finished");
  EXPECT_EQ((*receipt)->status, "ok");
  EXPECT_EQ((*receipt)->trigger, "manual");
  EXPECT_EQ((*receipt)->pipelineName, "orders");
  EXPECT_EQ((*receipt)->pipelinePath, (ws.root() / "pipelines/orders.json").string());
  EXPECT_EQ((*receipt)->parameters.at("region"), "eu");
  ASSERT_FALSE((*receipt)->parameterSources.empty());
  EXPECT_EQ((*receipt)->queueMs, 0u);
  EXPECT_FALSE((*receipt)->queueReason);
  const auto history = load_run_history(ws.root(), "orders");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].run_id, run_id);
  EXPECT_EQ(history[0].trigger, "manual");
  EXPECT_EQ(pool_free_slots(*find_pool(*ws.state().pools, "default")).first, 1u);
  EXPECT_TRUE(running_empty());
  EXPECT_TRUE(fs::exists(ws.root() / "out.csv"));
}

TEST_F(ConsoleRunLauncher, NamesTheRunAfterTheFileAndRecordsItsTrigger) {
  ws.put("pipelines/my daily.v2.json", launcher_copy_pipeline(ws.root()));
  auto launch = run_console_pipeline(ws.state(), "pipelines/my daily.v2.json", "plan", {});
  ASSERT_TRUE(launch) << launch.error();
  EXPECT_EQ((*launch)->at("id"), "my daily.v2");
  const std::string run_id = (*launch)->at("runId").get<std::string>();
  EXPECT_TRUE(run_id.starts_with("run-plan-my-daily-v2-")) << run_id;
  const auto history = load_run_history(ws.root(), "my daily.v2");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].trigger, "plan");
  auto receipt = load_run_receipt(ws.root(), run_id);
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->trigger, "plan");
}

TEST_F(ConsoleRunLauncher, RefusesBeforeRecordingAnything) {
  testing_support::ScratchDir outside;
  testing_support::write_file(outside.path() / "outside.json", launcher_copy_pipeline(ws.root()));
  const std::string escaping =
      fs::relative(fs::canonical(outside.path()) / "outside.json", ws.root()).string();
  ws.put("pipelines/broken.json", "{nodes");
  ws.put("pipelines/declared.json",
         launcher_copy_pipeline(ws.root(), "in.csv", R"("parameters": {"region": {"type": "string"}}, )"));
  struct Case {
    std::string name, file;
    ConsoleRunParams params;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"missing", "pipelines/nope.json", {}, "not found: pipelines/nope.json"},
      {"escapes", escaping, {}, "path escapes workspace"},
      {"unparsable", "pipelines/broken.json", {}, "parse " + (ws.root() / "pipelines/broken.json").string() + ": "},
      {"undeclared_param", "pipelines/declared.json", {{"regoin", "eu"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleLaunchRequest r = request(c.file);
    r.params = c.params;
    auto launch = launch_console_run(ws.state(), r);
    ASSERT_FALSE(launch);
    EXPECT_TRUE(launch.error().starts_with(c.error_start)) << launch.error();
    if (c.name == "undeclared_param") {
      EXPECT_NE(launch.error().find("regoin"), std::string::npos) << launch.error();
    }
    EXPECT_EQ(run_outcome_error(launch), launch.error());
  }
  EXPECT_TRUE(receipts().empty());
  EXPECT_FALSE(fs::exists(ws.root() / "runs"));
  EXPECT_TRUE(running_empty());
}

// The deployment is judged on the bytes that run: a file swapped right after the launch read it
// (the observer does it there) runs neither in place of what was judged nor is judged in place
// of what runs, for the server's own runs and those of someone below admin.
TEST_F(ConsoleRunLauncher, WhatRunsIsWhatWasJudgedDeployed) {
  const std::string deployed = launcher_copy_pipeline(ws.root());
  std::string changed = deployed;
  changed.replace(changed.find("out.csv"), 7, "evil.csv");
  ws.put("daily.json", deployed);
  ASSERT_TRUE(record_deployed_pipeline(ws.root(), ws.root() / "daily.json", deployed));
  struct SwapAfterRead {
    explicit SwapAfterRead(const fs::path& file, std::string text) {
      set_pipeline_read_observer([file, text, done = false](const fs::path& read) mutable {
        if (done || read.filename() != file.filename()) return;
        done = true;
        testing_support::write_file(file, text);
      });
    }
    ~SwapAfterRead() { set_pipeline_read_observer({}); }
  };
  for (const std::optional<ConsoleIdentity>& caller :
       {std::optional<ConsoleIdentity>(), std::optional<ConsoleIdentity>(ConsoleIdentity{"otto", ConsoleRole::Operator})}) {
    SCOPED_TRACE(caller ? "operator" : "the server");
    ConsoleLaunchRequest r = request("daily.json");
    r.caller = caller;
    // Changed bytes read, the deployed ones back before any second look: refused.
    ws.put("daily.json", changed);
    {
      SwapAfterRead swap(ws.root() / "daily.json", deployed);
      auto refused = launch_console_run(ws.state(), r);
      ASSERT_FALSE(refused);
      EXPECT_NE(refused.error().find("daily.json is not a deployed pipeline"), std::string::npos) << refused.error();
    }
    EXPECT_FALSE(fs::exists(ws.root() / "evil.csv"));
    // Deployed bytes read, changed ones put there after: the deployed ones run.
    {
      SwapAfterRead swap(ws.root() / "daily.json", changed);
      auto ran = launch_console_run(ws.state(), r);
      ASSERT_TRUE(ran) << ran.error();
      EXPECT_EQ((*ran)->at("status"), "ok");
    }
    EXPECT_FALSE(fs::exists(ws.root() / "evil.csv"));
    EXPECT_TRUE(fs::exists(ws.root() / "out.csv"));
    fs::remove(ws.root() / "out.csv");
    ws.put("daily.json", deployed);
  }
}

TEST_F(ConsoleRunLauncher, TakesTheRunLockUnlessTheCallerHoldsIt) {
  auto held = acquire_pipeline_run_lock(ws.root(), "orders");
  ASSERT_TRUE(held);
  auto refused = launch_console_run(ws.state(), request("pipelines/orders.json"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), acquire_pipeline_run_lock(ws.root(), "orders").error().message());
  EXPECT_TRUE(receipts().empty());

  ConsoleLaunchRequest r = request("pipelines/orders.json");
  r.caller_holds_run_lock = true;
  auto ran = launch_console_run(ws.state(), r);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ((*ran)->at("status"), "ok");
}

TEST_F(ConsoleRunLauncher, WaitsForAFullPoolAndSaysSoInTheReceipt) {
  // An unknown pool name runs in "default", whose only slot the test holds.
  ws.put("pipelines/orders.json",
         launcher_copy_pipeline(ws.root(), "in.csv", R"("resourcePool": "no-such-pool", )"));
  auto slot = acquire_pool_slot(*ws.state().pools, "default");
  ASSERT_TRUE(slot);
  ConsoleLaunch launch = std::unexpected(std::string("not run"));
  std::thread runner([&] { launch = launch_console_run(ws.state(), request("pipelines/orders.json")); });

  bool queued = false;
  for (int i = 0; i < 500 && !queued; ++i) {
    for (const RunReceipt& receipt : receipts()) {
      if (receipt.state != "queued") continue;
      queued = true;
      EXPECT_EQ(receipt.status, "queued");
      EXPECT_EQ(receipt.queueReason, "resource_pool_capacity");
      EXPECT_EQ(receipt.resourcePool, "default");
      EXPECT_TRUE(receipt.queuedAt);
    }
    if (!queued) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(queued);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  release_pool_slot(*slot->pool);
  runner.join();

  ASSERT_TRUE(launch) << launch.error();
  EXPECT_EQ((*launch)->at("status"), "ok");
  auto receipt = load_run_receipt(ws.root(), (*launch)->at("runId").get<std::string>());
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->state, "finished");
  EXPECT_FALSE((*receipt)->queueReason);
  EXPECT_TRUE((*receipt)->queuedAt);
  EXPECT_TRUE((*receipt)->startedAt);
  ASSERT_TRUE((*receipt)->queueMs);
  EXPECT_GT(*(*receipt)->queueMs, 0u);
}

TEST_F(ConsoleRunLauncher, ACancelledQueuedRunEndsWithoutRunning) {
  auto slot = acquire_pool_slot(*ws.state().pools, "default");
  ASSERT_TRUE(slot);
  ConsoleLaunchRequest r = request("pipelines/orders.json");
  r.context = new_run_handle(real_duckdb());
  r.run_id = "run-given-id";
  auto cancel = r.context->cancel;
  ConsoleLaunch launch = std::unexpected(std::string("not run"));
  std::thread runner([&] { launch = launch_console_run(ws.state(), r); });
  for (int i = 0; i < 500 && receipts().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cancel->store(true);
  runner.join();
  release_pool_slot(*slot->pool);

  ASSERT_TRUE(launch) << launch.error();
  EXPECT_EQ((*launch)->at("runId"), "run-given-id");
  EXPECT_EQ((*launch)->at("status"), "cancelled");
  EXPECT_TRUE(run_outcome_error(launch));
  EXPECT_FALSE(fs::exists(ws.root() / "out.csv"));
  auto receipt = load_run_receipt(ws.root(), "run-given-id");
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->state, "finished");
  EXPECT_EQ((*receipt)->status, "cancelled");
  const auto history = load_run_history(ws.root(), "orders");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].status, "cancelled");
  EXPECT_EQ(pool_free_slots(*slot->pool).first, 1u);
}

TEST_F(ConsoleRunLauncher, AFailedRunIsAnOutcomeWithItsSecretsMasked) {
  ws.put("secrets.env", "LAUNCH_SECRET_DIR=sekrit-folder-4711\n");
  ws.put("pipelines/leaky.json",
         launcher_copy_pipeline(ws.root(), "${ENV:LAUNCH_SECRET_DIR}/missing.csv"));
  auto launch = launch_console_run(ws.state(), request("pipelines/leaky.json"));
  ASSERT_TRUE(launch) << launch.error();
  const Json& outcome = launch->get();
  EXPECT_EQ(outcome["status"], "error");
  ASSERT_TRUE(outcome["error"].is_string());
  EXPECT_EQ(run_outcome_error(launch), outcome["error"].get<std::string>());
  EXPECT_EQ(outcome.dump().find("sekrit-folder-4711"), std::string::npos) << outcome.dump();
  const auto history = load_run_history(ws.root(), "leaky");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].status, "error");
}

TEST(ConsoleFailedLaunchAlert, ReachesTheRulesAsAFailedRunOfThePipeline) {
  ConsoleWorkspace ws;
  alert_testing::AlertPeer receiver;
  ASSERT_TRUE(receiver.start(ws.root(), "receiver", alert_testing::kAlertReceiverScript));
  ws.put("alerts.json", R"({"rules": [{"match": "nightly", "on": ["failure"], "cooldownMinutes": 0,
      "channel": "webhook", "url": ")" + receiver.url("/hook") + R"("}]})");
  alert_failed_launch(ws.state(), "nightly", std::string("not found: pipelines/nightly.json"));
  alert_failed_launch(ws.state(), "nightly", std::nullopt);
  const auto records = receiver.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["body"],
            R"({"event":"failure","pipeline":"nightly","status":"error","durationMs":0,"error":"not found: pipelines/nightly.json","category":"other","text":"Sorbel: nightly FAILED after 0.0s - not found: pipelines/nightly.json"})");
  EXPECT_EQ(records[1]["body"],
            R"({"event":"failure","pipeline":"nightly","status":"error","durationMs":0,"text":"Sorbel: nightly FAILED after 0.0s - no error message"})");
}

TEST(ConsoleRunOutcomeError, ReadsTheOutcomeStatus) {
  struct Case {
    const char* name;
    const char* outcome;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"ok", R"({"status": "ok", "error": null})", std::nullopt},
      {"error_text", R"({"status": "error", "error": "boom"})", "boom"},
      {"error_null", R"({"status": "error", "error": null})", "the pipeline failed"},
      {"cancelled", R"({"status": "cancelled", "error": null})", "the run was cancelled"},
      {"cancelled_text", R"({"status": "cancelled", "error": "stopped"})", "stopped"},
      {"not_an_object", R"("error")", std::nullopt},
      {"status_not_text", R"({"status": 1})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleLaunch launch = JsonValue(Json::parse(c.outcome));
    EXPECT_EQ(run_outcome_error(launch), c.error);
  }
}

TEST(ConsoleRunParamsFromRequest, KeepsOnlyNonEmptyMembersOfAnObject) {
  JsonValue body(Json::parse(
      R"({"limit": 10, "region": "eu", "note": null, "empty": "", "spaced": " x ", "flag": true, "list": [1, "a"]})"));
  const ConsoleRunParams params = run_params_from_request(&body);
  EXPECT_EQ(params, (ConsoleRunParams{{"limit", "10"}, {"region", "eu"}, {"spaced", " x "},
                                      {"flag", "true"}, {"list", R"([1,"a"])"}}));
  for (const char* other : {"[1]", "\"x\"", "null", "3"}) {
    JsonValue v(Json::parse(other));
    EXPECT_TRUE(run_params_from_request(&v).empty()) << other;
  }
  EXPECT_TRUE(run_params_from_request(nullptr).empty());
  for (const ParamInput& entry : run_input_entries(params)) EXPECT_EQ(entry.source, "run input");
  EXPECT_EQ(run_input_entries(params).size(), 5u);
}

TEST(ConsoleAsyncRunPruning, KeepsTheLatestFinishedAndEveryRunning) {
  std::map<std::string, AsyncRun> runs;
  auto add = [&](std::string id, std::string at, bool finished) {
    AsyncRun run{"p", std::move(at), new_run_handle("duckdb"), std::nullopt};
    if (finished) run.outcome = JsonValue(Json::object());
    runs.emplace(std::move(id), std::move(run));
  };
  for (int i = 0; i < 199; ++i) add(fmt::format("run-b{:03}", i), fmt::format("2026-01-02T00:00:{:03}", i), true);
  // Two with the same, smallest time: the run id decides.
  add("run-a-2", "2026-01-01T00:00:00", true);
  add("run-a-1", "2026-01-01T00:00:00", true);
  add("run-old-running", "2025-01-01T00:00:00", false);
  EXPECT_EQ(finished_async_runs(runs).size(), 201u);

  prune_finished_async_runs(runs);
  EXPECT_EQ(finished_async_runs(runs).size(), 200u);
  EXPECT_FALSE(runs.contains("run-a-1"));
  EXPECT_TRUE(runs.contains("run-a-2"));
  EXPECT_TRUE(runs.contains("run-old-running"));
}

// An editor run of a workspace pipeline goes by that pipeline's run name, however its id is
// written; without a plain id it names no pipeline. Only a pipeline's run holds a history;
// every run's receipt is finished.
TEST(ConsoleEditorRunHistory, AWorkspacePipelineRunsUnderItsOwnNameAndOnlyItHoldsHistory) {
  ConsoleWorkspace ws;
  using Name = std::optional<std::string>;
  for (const auto& [id, name] : std::vector<std::pair<Name, Name>>{{"orders", "orders"},
                                                                  {"orders.json", "orders"},
                                                                  {"pipelines/orders.json", "orders"},
                                                                  {"orders.v2", "orders.v2"},
                                                                  {std::nullopt, std::nullopt},
                                                                  {"../escape", std::nullopt},
                                                                  {"a:b", std::nullopt},
                                                                  {"", std::nullopt}})
    EXPECT_EQ(editor_pipeline_run_name(id), name) << id.value_or("(none)");

  RunResult result;
  result.duration_ms = 12;
  int n = 0;
  for (const Name& name : {Name("orders"), Name()}) {
    RunReceipt receipt;
    receipt.runId = "run-web-editor-" + std::to_string(++n);
    receipt.state = "running";
    finish_editor_run(ws.root(), name, receipt, result, "web");
    auto stored = load_run_receipt(ws.root(), receipt.runId);
    ASSERT_TRUE(stored && *stored) << receipt.runId;
    EXPECT_EQ((*stored)->status, "ok") << receipt.runId;
  }
  const auto history = load_run_history(ws.root(), "orders");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].trigger, "web");
  EXPECT_EQ(history[0].run_id, "run-web-editor-1");
  EXPECT_EQ(history[0].status, "ok");
  std::vector<std::string> histories;
  for (const auto& entry : fs::directory_iterator(ws.root() / "runs"))
    if (entry.is_regular_file() && entry.path().extension() == ".json") histories.push_back(entry.path().filename());
  EXPECT_EQ(histories, std::vector<std::string>{"orders.json"});
}

}  // namespace
}  // namespace sorbel
