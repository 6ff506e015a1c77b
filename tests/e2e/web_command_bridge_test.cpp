// The editor's command endpoint on the real `sorbel-runner web` server: a run of a small CSV
// pipeline answered whole and entered in the history, a long run stopped by cancel_pipeline
// sent on another connection, and schedules and plans edited as the editor does.

#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"
#include "tests/support/loopback_peer.h"

namespace sorbel::e2e {
namespace {

using nlohmann::json;
using testing_peers::free_loopback_port;
using testing_peers::loopback_raw_exchange;

// orders.csv -> keep (`predicate`) -> out.csv, paths relative to the workspace.
json bridge_orders_pipeline(const std::string& predicate) {
  json doc = json::parse(R"({"nodes": [
    {"id": "src", "position": {"x": 0, "y": 0},
     "data": {"label": "Orders", "componentId": "src.csv", "properties": {"path": "orders.csv"}}},
    {"id": "keep", "position": {"x": 1, "y": 0},
     "data": {"label": "Big", "componentId": "xf.filter", "properties": {"predicate": ""}}},
    {"id": "out", "position": {"x": 2, "y": 0},
     "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out.csv"}}}],
  "edges": [{"id": "e1", "source": "src", "target": "keep"}, {"id": "e2", "source": "keep", "target": "out"}]})");
  doc["nodes"][1]["data"]["properties"]["predicate"] = predicate;
  return doc;
}

struct BridgeAnswer {
  std::string status_line;
  std::string body;
};

class WebCommandBridge : public testing::Test {
 protected:
  void SetUp() override {
    write_text(dir.path() / "dist" / "index.html", "<html>editor</html>");
    write_text(dir.path() / "orders.csv", "id,amount\n1,10\n2,30\n3,50\n");
    port = free_loopback_port();
    // setpriv ties the server's life to this test process.
    server = std::make_unique<BackgroundProgram>(
        "/usr/bin/setpriv",
        std::vector<std::string>{"--pdeathsig", "KILL", runner_bin().string(), "web", "--dist", "dist", "--port",
                                 std::to_string(port)},
        dir.path(), EnvChanges{{"SORBEL_CONSOLE_TOKEN", std::nullopt}}, dir.path() / "s.out", dir.path() / "s.err");
    ASSERT_TRUE(wait_until([&] { return read_text(dir.path() / "s.err").find("schedules") != std::string::npos; },
                           std::chrono::seconds(20)))
        << read_text(dir.path() / "s.err");
  }
  void TearDown() override {
    if (server) server->signal(SIGKILL);
  }

  BridgeAnswer call(const std::string& name, const std::string& body) {
    std::string answer = loopback_raw_exchange(
        port, "POST /api/cmd/" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
    auto head_end = answer.find("\r\n\r\n");
    return {answer.substr(0, answer.find("\r\n")),
            head_end == std::string::npos ? std::string() : answer.substr(head_end + 4)};
  }

  TempDir dir;
  int port = 0;
  std::unique_ptr<BackgroundProgram> server;
};

TEST_F(WebCommandBridge, RunAnswersTheResultAndTheHistoryShowsIt) {
  BridgeAnswer ran = call("run_pipeline", json{{"pipeline", bridge_orders_pipeline("amount >= 20")},
                                              {"pipelineId", "orders"}}.dump());
  ASSERT_EQ(ran.status_line, "HTTP/1.1 200 OK") << ran.body;
  json result = json::parse(ran.body);
  EXPECT_EQ(result["status"], "ok") << ran.body;
  EXPECT_EQ(result["nodes"]["keep"]["rows"], 2);
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "id,amount\n2,30\n3,50\n");

  json runs = json::parse(call("run_history", R"({"pipelineId":"orders"})").body);
  ASSERT_EQ(runs.size(), 1u) << runs;
  EXPECT_EQ(runs[0]["status"], "ok");
  EXPECT_EQ(call("ping", "").body, R"("pong")");
  BridgeAnswer unknown = call("Ping", "");
  EXPECT_EQ(unknown.status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(unknown.body, R"({"error":"unknown command: Ping"})");
}

// A pipeline that declares its parameters runs from the editor as from anywhere else: with no
// values its defaults fill the SQL, values given in "params" take their place, and the audit
// line shows them.
TEST_F(WebCommandBridge, APipelineDeclaringParametersRunsWithItsDefaultsOrTheValuesGiven) {
  json doc = bridge_orders_pipeline("amount >= ${min}");
  doc["parameters"] = {{"min", {{"type", "integer"}, {"default", "20"}}}};
  BridgeAnswer defaults = call("run_pipeline", json{{"pipeline", doc}, {"pipelineId", "orders"}}.dump());
  ASSERT_EQ(defaults.status_line, "HTTP/1.1 200 OK") << defaults.body;
  EXPECT_EQ(json::parse(defaults.body)["status"], "ok") << defaults.body;
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "id,amount\n2,30\n3,50\n");

  BridgeAnswer given = call("run_pipeline", json{{"pipeline", doc}, {"pipelineId", "orders"},
                                                 {"params", {{"min", 40}}}}.dump());
  ASSERT_EQ(given.status_line, "HTTP/1.1 200 OK") << given.body;
  EXPECT_EQ(json::parse(given.body)["status"], "ok") << given.body;
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "id,amount\n3,50\n");
  EXPECT_NE(read_text(dir.path() / "logs" / "audit.ndjson")
                .find(R"("action":"pipeline.parameters","target":"orders","outcome":"allowed","detail":"{\"min\":\"40\"}")"),
            std::string::npos)
      << read_text(dir.path() / "logs" / "audit.ndjson");

  // A value that is not of the declared type is refused before anything runs.
  BridgeAnswer refused = call("run_pipeline", json{{"pipeline", doc}, {"params", {{"min", "1 OR 1=1"}}}}.dump());
  EXPECT_EQ(refused.status_line, "HTTP/1.1 400 Bad Request") << refused.body;
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "id,amount\n3,50\n");
}

TEST_F(WebCommandBridge, CancelFromAnotherConnectionStopsALongRun) {
  // A DuckDB query that runs for minutes unless stopped.
  const std::string endless = "(SELECT sum(hash(i)) FROM range(50000000000) t(i)) <> 0";
  auto running = std::async(std::launch::async, [&] {
    return call("run_pipeline", json{{"pipeline", bridge_orders_pipeline(endless)}, {"pipelineId", "orders"}}.dump());
  });
  // The run is registered before it starts; the open server's callers all share one label.
  ASSERT_TRUE(wait_until([&] { return call("cancel_pipeline", "").body == R"({"cancelled":1})"; },
                         std::chrono::seconds(20)));
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  BridgeAnswer stopped = running.get();
  ASSERT_EQ(stopped.status_line, "HTTP/1.1 200 OK") << stopped.body;
  EXPECT_EQ(json::parse(stopped.body)["status"], "cancelled") << stopped.body;
  EXPECT_EQ(call("cancel_pipeline", "").body, R"({"cancelled":0})");
  json runs = json::parse(call("run_history", R"({"pipelineId":"orders"})").body);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["status"], "cancelled");
}

TEST_F(WebCommandBridge, SchedulesAndPlansAreKeptAsData) {
  // A schedule names a deployed pipeline.
  write_text(dir.path() / "pipelines" / "orders.json", bridge_orders_pipeline("amount >= 20").dump());
  BridgeAnswer saved = call("schedule_upsert", R"({"schedule":{"id":"","pipeline_id":"orders","name":"nightly",
      "kind":{"type":"cron","expr":"0 2 * * *"}}})");
  ASSERT_EQ(saved.status_line, "HTTP/1.1 200 OK") << saved.body;
  const std::string id = json::parse(saved.body)["id"];
  json stored = json::parse(read_text(dir.path() / "schedules.json"));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["id"], id);
  EXPECT_EQ(call("schedule_delete", json{{"id", id}}.dump()).body, R"({"ok":true})");
  EXPECT_EQ(call("schedule_list", "").body, "[]");

  BridgeAnswer plans = call("plans_save", R"({"plan":{"id":"daily","name":"Daily","steps":[{"name":"load","pipelines":["orders"]}]}})");
  ASSERT_EQ(plans.status_line, "HTTP/1.1 200 OK") << plans.body;
  EXPECT_EQ(json::parse(plans.body)[0]["id"], "daily");
  EXPECT_EQ(json::parse(read_text(dir.path() / "plans.json")), json::parse(plans.body));
}

}  // namespace
}  // namespace sorbel::e2e
