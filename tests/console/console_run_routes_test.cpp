// The run routes through the authorised API's table: their refusals, a synchronous run, a
// background run from its 202 to its stored outcome, and cancellation by run id.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "console/routes/runs.h"
#include "console/server/api_router.h"
#include "console/server/request.h"
#include "engine/exec/run_records/lock.h"
#include "engine/orchestration/resource_pools.h"
#include "engine/records/run_history.h"
#include "engine/records/run_receipts.h"
#include "tests/console/console_workspace_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::ConsoleWorkspace;
using testing_support::real_duckdb;

// Every request sent through call() carries this one identity, so the refusals expected below come
// from the request or the workspace, not from a change of role.
const ConsoleIdentity kRunRouteOperator{"ops", ConsoleRole::Operator};

// Both paths are pasted into the JSON text as they are, so root must hold nothing that JSON would
// need escaped. The folder is not checked here: a root that does not exist still gives a
// well-formed pipeline, which then fails only when it runs.
std::string run_route_pipeline(const fs::path& root) {
  return R"({"nodes": [
 {"id": "src", "position": {"x": 0, "y": 0},
  "data": {"label": "In", "componentId": "src.csv", "properties": {"path": ")" + (root / "in.csv").string() + R"("}}},
 {"id": "out", "position": {"x": 1, "y": 0},
  "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": ")" + (root / "out.csv").string() + R"("}}}],
 "edges": [{"id": "e1", "source": "src", "target": "out"}]})";
}

ConsoleRequest run_route_request(std::string method, std::string path, std::string body = "",
                                 std::map<std::string, std::string> query = {}) {
  ConsoleRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = std::move(body);
  r.query = std::move(query);
  return r;
}

class ConsoleRunRoutes : public testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the pool table and the two files are set up
  // again before every one of them.
  void SetUp() override {
    ws.state().duckdb_program = real_duckdb();
    ws.state().pools = std::make_unique<PoolTable>(PoolCapacities{{"default", 2}});
    ws.put("in.csv", "id\n1\n2\n");
    // The pipeline text carries no id of its own. The file's stem, sales, is the id that the run
    // lock and the outcome use in the tests below.
    ws.put("pipelines/sales.json", run_route_pipeline(ws.root()));
  }
  ConsoleResponse call(const ConsoleRequest& request) {
    return handle_console_api(request, ws.state(), kRunRouteOperator);
  }
  // Waits until the background run has stored its outcome, after which its thread touches
  // nothing of the state.
  std::optional<Json> await_outcome(const std::string& run_id, const std::string& pipeline) {
    // A thousand tries with a 10 ms sleep give the run at least ten seconds. After that the empty
    // result makes the caller's ASSERT_TRUE fail instead of letting the test hang.
    for (int i = 0; i < 1000; ++i) {
      std::optional<Json> outcome;
      {
        // The inner block gives the registry's lock back before the sleep, so the background task
        // can take it to store its outcome, and before this thread takes it a second time below.
        std::lock_guard lock(ws.state().async_runs.mu);
        auto it = ws.state().async_runs.value.find(run_id);
        // A run that is registered but has no outcome yet is treated like an id that is not found:
        // both lead to another try.
        if (it != ws.state().async_runs.value.end() && it->second.outcome) outcome = it->second.outcome->get();
      }
      if (outcome) {
        // The lock went before the outcome was stored; taking the registry's lock once more
        // waits out the task's last use of it.
        EXPECT_TRUE(open_run_lock(ws.root(), pipeline));
        std::lock_guard lock(ws.state().async_runs.mu);
        return outcome;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  ConsoleWorkspace ws;
};

TEST_F(ConsoleRunRoutes, RefuseBadRequestsWithTheirTexts) {
  struct Case {
    const char* name;
    ConsoleRequest request;
    std::string status, error;
  };
  // An absent body, text that is not JSON and a file value that is not a string all end in the
  // same "missing file". A usable name is echoed as sent, so pipelines/none.json gives "not found:
  // pipelines/none.json".
  const std::vector<Case> cases = {
      {"sync_no_body", run_route_request("POST", "/api/run"), "400 Bad Request", "missing file"},
      {"sync_file_not_text", run_route_request("POST", "/api/run", R"({"file": 3})"), "400 Bad Request", "missing file"},
      {"sync_not_json", run_route_request("POST", "/api/run", "{file"), "400 Bad Request", "missing file"},
      {"sync_outside", run_route_request("POST", "/api/run", R"({"file": ".."})"), "400 Bad Request", "path escapes workspace"},
      {"sync_missing", run_route_request("POST", "/api/run", R"({"file": "pipelines/none.json"})"), "400 Bad Request", "not found: pipelines/none.json"},
      {"async_no_body", run_route_request("POST", "/api/run/async", "{}"), "400 Bad Request", "missing file"},
      {"async_missing", run_route_request("POST", "/api/run/async", R"({"file": "none.json"})"), "400 Bad Request", "not found: none.json"},
      {"cancel_no_id", run_route_request("DELETE", "/api/run"), "400 Bad Request", "missing runId"},
      {"cancel_unknown", run_route_request("DELETE", "/api/run", "", {{"runId", "run-x"}}), "404 Not Found", "no such run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleResponse r = call(c.request);
    EXPECT_EQ(r.status, c.status);
    // The whole object is compared, so an extra key beside error would fail the case too.
    EXPECT_EQ(Json::parse(r.body), Json({{"error", c.error}}));
  }
  // A refused start must not leave an entry behind, since no run would ever store an outcome for
  // it.
  std::lock_guard lock(ws.state().async_runs.mu);
  EXPECT_TRUE(ws.state().async_runs.value.empty());
}

TEST_F(ConsoleRunRoutes, AHeldRunLockIsAConflictOnBothStarts) {
  // The lock is kept in a named local so that it stays held through both requests.
  auto held = acquire_pipeline_run_lock(ws.root(), "sales");
  ASSERT_TRUE(held);
  // This second attempt has to fail because held still owns the lock, and only then may error() be
  // read. Its message is what both routes must answer, so the test does not repeat the wording.
  const std::string text = acquire_pipeline_run_lock(ws.root(), "sales").error().message();
  for (const char* path : {"/api/run", "/api/run/async"}) {
    SCOPED_TRACE(path);
    ConsoleResponse r = call(run_route_request("POST", path, R"({"file": "pipelines/sales.json"})"));
    EXPECT_EQ(r.status, "409 Conflict");
    EXPECT_EQ(Json::parse(r.body), Json({{"error", text}}));
  }
  std::lock_guard lock(ws.state().async_runs.mu);
  EXPECT_TRUE(ws.state().async_runs.value.empty());
  // The conflict is found before any receipt is written: not even the folder for receipts exists.
  EXPECT_FALSE(fs::exists(receipts_dir(ws.root())));
}

TEST_F(ConsoleRunRoutes, SyncRunAnswersTheOutcomeWhateverItsStatus) {
  ConsoleResponse ok = call(run_route_request("POST", "/api/run", R"({"file": "pipelines/sales.json"})"));
  ASSERT_EQ(ok.status, "200 OK") << ok.body;
  Json outcome = Json::parse(ok.body);
  EXPECT_EQ(outcome["id"], "sales");
  EXPECT_EQ(outcome["status"], "ok");

  // The folder missing-folder is never created, so the pipeline file loads but its source cannot
  // be read. The request still answers 200, and the failure shows only in the outcome's own
  // status.
  ws.put("pipelines/broken.json", run_route_pipeline(ws.root() / "missing-folder"));
  ConsoleResponse failed = call(run_route_request("POST", "/api/run", R"({"file": "pipelines/broken.json"})"));
  ASSERT_EQ(failed.status, "200 OK") << failed.body;
  EXPECT_EQ(Json::parse(failed.body)["status"], "error");
  // The lock went with the run.
  EXPECT_TRUE(open_run_lock(ws.root(), "sales"));
}

TEST_F(ConsoleRunRoutes, AsyncRunIsRegisteredRunsAndCanBeCancelledAfterwards) {
  // The space and the dot make the pipeline's id differ from the form it takes inside the run id,
  // so a mix-up of the two would show.
  ws.put("pipelines/my pipeline.v2.json", run_route_pipeline(ws.root()));
  ConsoleResponse started =
      call(run_route_request("POST", "/api/run/async", R"({"file": "pipelines/my pipeline.v2.json"})"));
  ASSERT_EQ(started.status, "202 Accepted") << started.body;
  EXPECT_EQ(started.content_type, "application/json");
  const Json answer = Json::parse(started.body);
  const std::string run_id = answer["runId"].get<std::string>();
  // The name my pipeline.v2 becomes my_pipeline_v2, followed by eight date digits, T, nine digits
  // for the time down to milliseconds, and a start number. That number is left open because it
  // grows with each start.
  EXPECT_TRUE(std::regex_match(run_id, std::regex(R"(run-my_pipeline_v2-\d{8}T\d{9}-\d+)"))) << run_id;
  EXPECT_EQ(answer["pipelineId"], "my pipeline.v2");
  EXPECT_EQ(answer["status"], "queued");

  auto outcome = await_outcome(run_id, "my pipeline.v2");
  ASSERT_TRUE(outcome);
  EXPECT_EQ((*outcome)["status"], "ok") << outcome->dump();
  EXPECT_EQ((*outcome)["runId"], run_id);
  // The load itself can fail and the receipt can be absent, so both levels are checked before the
  // state is read.
  auto receipt = load_run_receipt(ws.root(), run_id);
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->state, "finished");
  EXPECT_EQ(load_run_history(ws.root(), "my pipeline.v2").size(), 1u);

  // The finished run is still in the registry, so its id is answered with 200 and not the 404 of
  // an unknown run. With nothing left to stop, cancelling is false.
  ConsoleResponse cancel = call(run_route_request("DELETE", "/api/run", "", {{"runId", run_id}}));
  ASSERT_EQ(cancel.status, "200 OK");
  EXPECT_EQ(Json::parse(cancel.body),
            Json::parse(R"({"runId": ")" + run_id + R"(", "pipelineId": "my pipeline.v2", "cancelling": false})"));
}

TEST_F(ConsoleRunRoutes, AFailedAsyncLaunchStoresAnErrorOutcome) {
  // The required parameter region gets no value from the request. The start is still accepted with
  // 202, so the failure can reach the caller only through the stored outcome.
  ws.put("pipelines/declared.json",
         R"({"parameters": {"region": {"type": "string", "required": true}}, "nodes": [], "edges": []})");
  ConsoleResponse started = call(run_route_request("POST", "/api/run/async", R"({"file": "pipelines/declared.json"})"));
  ASSERT_EQ(started.status, "202 Accepted") << started.body;
  const std::string run_id = Json::parse(started.body)["runId"].get<std::string>();
  auto outcome = await_outcome(run_id, "declared");
  ASSERT_TRUE(outcome);
  // The keys are compared in the order they are met, so the object must keep insertion order; a
  // sorted one would give error, id, status. There is also no runId here, unlike in the outcome of
  // a run that succeeded.
  std::vector<std::string> keys;
  for (const auto& [key, value] : outcome->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "status", "error"}));
  EXPECT_EQ((*outcome)["id"], "declared");
  EXPECT_EQ((*outcome)["status"], "error");
  EXPECT_NE((*outcome)["error"].get<std::string>().find("region"), std::string::npos) << outcome->dump();
}

TEST(ConsoleAsyncRunId, SanitisesTheNameAndNumbersEachStart) {
  // 1735732800123 ms after the epoch is 2025-01-01 12:00:00.123 UTC, which the ids must show as
  // 20250101T120000123.
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1735732800123));
  const std::string first = async_run_id("sales", at);
  // Dot, space and slash each become an underscore while the hyphen stays, so a.b c/d-e turns into
  // a_b_c_d-e.
  const std::string second = async_run_id("a.b c/d-e", at);
  std::smatch m1, m2;
  ASSERT_TRUE(std::regex_match(first, m1, std::regex(R"(run-sales-20250101T120000123-(\d+))"))) << first;
  ASSERT_TRUE(std::regex_match(second, m2, std::regex(R"(run-a_b_c_d-e-20250101T120000123-(\d+))"))) << second;
  // Both ids share one time, and the count runs on across different pipeline names. The exact step
  // of one holds only if no other start takes a number between the two calls.
  EXPECT_EQ(std::stoull(m2[1]), std::stoull(m1[1]) + 1);
}

}  // namespace
}  // namespace sorbel
