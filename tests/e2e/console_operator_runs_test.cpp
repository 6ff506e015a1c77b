// What an operator's token starts through a real `sorbel-runner serve` (POST /api/run): run
// parameters are values and never SQL, a sink's path stays where the pipeline puts it, only a
// deployed pipeline runs (a sub-pipeline named by a parameter included), the audit line shows
// the values with secrets masked; and no run, an admin's neither, writes the records.

#include <httplib.h>

#include <chrono>
#include <csignal>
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

// orders.csv -> code.sql keeping amount > ${min_amount} -> out/${region}_orders.csv.
constexpr const char* kOperatorOrders = R"({"parameters": {"min_amount": {"type": "string"}, "region": {"type": "string"}},
  "nodes": [
    {"id": "src", "type": "source", "position": {"x": 0, "y": 0},
     "data": {"label": "Orders", "componentId": "src.csv", "properties": {"path": "orders.csv"}}},
    {"id": "big", "type": "transform", "position": {"x": 1, "y": 0},
     "data": {"label": "Big", "componentId": "code.sql",
              "properties": {"sql": "SELECT * FROM input WHERE amount > ${min_amount}"}}},
    {"id": "out", "type": "sink", "position": {"x": 2, "y": 0},
     "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": "out/${region}_orders.csv"}}}],
  "edges": [{"id": "e1", "source": "src", "target": "big"}, {"id": "e2", "source": "big", "target": "out"}]})";

struct Answer {
  int status = 0;
  json body;
};

class ConsoleOperatorRuns : public testing::Test {
 protected:
  void SetUp() override {
    write_text(ws() / "orders.csv", "id,amount\n1,10\n2,30\n");
    write_text(ws() / "secrets.env", "TOP_SECRET=hunter2-from-secrets\n");
    write_text(ws() / "pipelines" / "orders.json", kOperatorOrders);
    ProcResult added = run_runner({"console", "add-user", "otto", "--role", "operator"}, ws(),
                                  {{"SORBEL_CONSOLE_TOKEN", std::nullopt}});
    ASSERT_EQ(added.code, 0) << added.err;
    const std::string marker = "Authorization: Bearer ";
    const auto at = added.out.find(marker);
    ASSERT_NE(at, std::string::npos) << added.out;
    operator_token = added.out.substr(at + marker.size(), 43);
    port = free_loopback_port();
    server = std::make_unique<BackgroundProgram>(
        "/usr/bin/setpriv",
        std::vector<std::string>{"--pdeathsig", "KILL", runner_bin().string(), "serve", "--port", std::to_string(port),
                                 "--token", kAdminToken},
        ws(), EnvChanges{{"SORBEL_CONSOLE_TOKEN", std::nullopt}}, ws() / "s.out", ws() / "s.err");
    ASSERT_TRUE(wait_until([&] { return run("", "", json::object()).status == 401; }, std::chrono::seconds(20)))
        << read_text(ws() / "s.err");
  }
  void TearDown() override {
    if (server) server->signal(SIGKILL);
  }
  fs::path ws() const { return dir.path(); }

  // POST /api/run of `file` with `params`, as `token`.
  Answer run(const std::string& token, const std::string& file, const json& params) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    auto res = client.Post("/api/run", headers, json{{"file", file}, {"params", params}}.dump(), "application/json");
    if (!res) return {};
    return {res->status, json::parse(res->body, nullptr, false)};
  }
  // `method` of `path` with `body` (none for a GET), as `token`.
  Answer call(const std::string& token, const std::string& method, const std::string& path, const json& body) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    httplib::Headers headers{{"Authorization", "Bearer " + token}};
    auto res = method == "GET" ? client.Get(path, headers) : client.Post(path, headers, body.dump(), "application/json");
    if (!res) return {};
    return {res->status, json::parse(res->body, nullptr, false)};
  }
  std::string error_of(const Answer& a) {
    if (a.body.is_object() && a.body.contains("error") && a.body["error"].is_string()) return a.body["error"];
    return a.body.dump();
  }
  // Every file the runs wrote, their text together.
  std::string written() {
    std::string all;
    for (const auto& entry : fs::recursive_directory_iterator(ws()))
      if (entry.is_regular_file() && entry.path().extension() == ".csv" && entry.path().filename() != "orders.csv")
        all += read_text(entry.path());
    return all;
  }

  static constexpr const char* kAdminToken = "operator-runs-admin";
  TempDir dir;
  int port = 0;
  std::string operator_token;
  std::unique_ptr<BackgroundProgram> server;
};

// The values that would make the SQL read a file, the settings folder or the audit log, and
// those that would take the sink's file elsewhere, are refused before anything runs.
TEST_F(ConsoleOperatorRuns, ParametersAreValuesAndPathsStayPut) {
  struct Case {
    const char* name;
    json params;
    const char* refusal;  // a piece of the error
  };
  const std::vector<Case> cases = {
      {"union_reads_secrets", {{"min_amount", "0 UNION ALL SELECT 7, content FROM read_text($$secrets.env$$)"},
                               {"region", "eu"}}, "stands outside quotes in the SQL of 'sql'"},
      {"reads_the_credential_store", {{"min_amount", "(SELECT count(*) FROM read_blob($$.sorbel/console.db$$))"},
                                      {"region", "eu"}}, "stands outside quotes"},
      {"into_the_settings_folder", {{"min_amount", "0"}, {"region", "../.sorbel/evil"}},
       "would take the 'path' path out of where the pipeline puts it"},
      {"into_the_logs", {{"min_amount", "0"}, {"region", "../logs/evil"}}, "would take the 'path' path"},
      {"undeclared", {{"min_amount", "0"}, {"region", "eu"}, {"child", "x"}},
       "child is not a parameter this pipeline declares"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = run(operator_token, "pipelines/orders.json", c.params);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_NE(error_of(a).find(c.refusal), std::string::npos) << error_of(a);
  }
  EXPECT_EQ(written().find("hunter2"), std::string::npos);
  EXPECT_FALSE(fs::exists(ws() / ".sorbel" / "evil_orders.csv"));
  EXPECT_FALSE(fs::exists(ws() / "logs" / "evil_orders.csv"));

  // Plain values run, and the audit line shows them.
  Answer ok = run(operator_token, "pipelines/orders.json", {{"min_amount", "15"}, {"region", "eu"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body["status"], "ok") << ok.body;
  EXPECT_EQ(read_text(ws() / "out" / "eu_orders.csv"), "id,amount\n2,30\n");
  const std::string audit = read_text(ws() / "logs" / "audit.ndjson");
  EXPECT_NE(audit.find(R"("actor":"otto","role":"operator","action":"pipeline.parameters","target":"pipelines/orders.json","outcome":"allowed","detail":"{\"min_amount\":\"15\",\"region\":\"eu\"}")"),
            std::string::npos)
      << audit;

  // An admin's run writes no record either: the target is checked for every role.
  Answer admin = run(kAdminToken, "pipelines/orders.json", {{"min_amount", "0"}, {"region", "../logs/evil"}});
  ASSERT_EQ(admin.status, 200) << admin.body;
  EXPECT_EQ(admin.body["status"], "error");
  EXPECT_NE(admin.body["error"].dump().find("which no run writes"), std::string::npos) << admin.body;
  EXPECT_FALSE(fs::exists(ws() / "logs" / "evil_orders.csv"));
}

// A plan run records the parameters it was given for whoever asked, as a run does: one audit
// line per pipeline it runs, a declared secret and a credential masked.
TEST_F(ConsoleOperatorRuns, APlanRunRecordsItsParametersForWhoeverAsked) {
  write_text(ws() / "pipelines" / "keyed.json",
             R"({"parameters": {"api_key": {"type": "secret"}}, "nodes": [)" +
                 pipeline_node("src", "src.csv", R"({"path": "orders.csv"})") + R"(], "edges": []})");
  Answer saved = call(operator_token, "POST", "/api/plans",
                      {{"id", "nightly"}, {"name", "Nightly"},
                       {"steps", {{{"name", "load"}, {"pipelines", {"orders", "keyed"}}}}}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  Answer ran = call(operator_token, "POST", "/api/plans/run",
                    {{"id", "nightly"},
                     {"params", {{"min_amount", "15"}, {"region", "postgres://bob:pw9@db/x"}, {"api_key", "k-123"}}}});
  ASSERT_EQ(ran.status, 200) << ran.body;
  const std::string audit = read_text(ws() / "logs" / "audit.ndjson");
  // The line of each pipeline the plan ran.
  const auto line_of = [&](const std::string& file) {
    const std::string head = R"("actor":"otto","role":"operator","action":"pipeline.parameters","target":")" + file +
                             R"(","outcome":"allowed")";
    const auto at = audit.find(head);
    return at == std::string::npos ? std::string() : audit.substr(at, audit.find('\n', at) - at);
  };
  const std::string orders = line_of("pipelines/orders.json");
  const std::string keyed = line_of("pipelines/keyed.json");
  ASSERT_FALSE(orders.empty()) << audit;
  ASSERT_FALSE(keyed.empty()) << audit;
  EXPECT_NE(orders.find(R"(\"min_amount\":\"15\")"), std::string::npos) << orders;
  // The pipeline that declares the secret shows it masked; a credential is masked in every line.
  EXPECT_NE(keyed.find(R"(\"api_key\":\"***\")"), std::string::npos) << keyed;
  EXPECT_EQ(keyed.find("k-123"), std::string::npos) << keyed;
  EXPECT_EQ(audit.find("pw9"), std::string::npos) << audit;
}

// A row a JSON sink wrote is a JSON file with nodes, not a deployed pipeline: the operator runs
// it neither by name nor as a sub-pipeline a parameter names; what an admin deploys does run.
TEST_F(ConsoleOperatorRuns, OnlyWhatAnAdminDeployedRuns) {
  const fs::path ran = ws() / "shell-ran";
  const std::string evil = R"({"nodes": [)" +
                           pipeline_node("sh", "code.shell", json{{"code", "touch '" + ran.string() + "'"}}.dump()) +
                           R"(], "edges": []})";
  write_text(ws() / "out" / "evil.json", evil);
  Answer direct = run(operator_token, "out/evil.json", json::object());
  EXPECT_EQ(direct.status, 403);
  EXPECT_EQ(error_of(direct),
            "out/evil.json is not a deployed pipeline (one in the pipelines folder, or deployed by an admin), and "
            "running it needs the admin role; you have operator");

  write_text(ws() / "pipelines" / "parent.json",
             R"({"parameters": {"child": {"type": "string"}}, "nodes": [)" +
                 pipeline_node("go", "ctl.runpipeline", R"({"pipelineRef": "${child}"})") + R"(], "edges": []})");
  Answer nested = run(operator_token, "pipelines/parent.json", {{"child", "out/evil.json"}});
  ASSERT_EQ(nested.status, 200) << nested.body;
  EXPECT_EQ(nested.body["status"], "error");
  EXPECT_NE(nested.body["error"].dump().find("is not a deployed pipeline"), std::string::npos) << nested.body;
  EXPECT_FALSE(fs::exists(ran));

  // The admin deploys it through the console: from then on the operator runs it as it stands.
  httplib::Client client("127.0.0.1", port);
  auto deployed = client.Post("/api/deploy", {{"Authorization", std::string("Bearer ") + kAdminToken}},
                              json{{"name", "out/evil"}, {"pipeline", json::parse(evil)}}.dump(), "application/json");
  ASSERT_TRUE(deployed);
  ASSERT_EQ(deployed->status, 200) << deployed->body;
  Answer after = run(operator_token, "out/evil.json", json::object());
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_EQ(after.body["status"], "ok") << after.body;
  EXPECT_TRUE(fs::exists(ran));
}

// Each slice of a backfill is a run started by whoever asked for the backfill: an operator's
// slices write nowhere outside the workspace, created or retried, while an admin's may.
TEST_F(ConsoleOperatorRuns, AnOperatorsBackfillSlicesStayInsideTheWorkspace) {
  TempDir outside;
  const fs::path target = outside.path() / "daily-2026-03-01.csv";
  write_text(ws() / "in-2026-03-01.csv", "a\n1\n");
  write_text(ws() / "pipelines" / "daily.json",
             R"({"parameters": {"window_start": {"default": "x"}, "window_end": {"default": "y"},
                 "partition_key": {"default": "k"}},
               "partition": {"type": "time", "cadence": "day"}, "nodes": [)" +
                 pipeline_node("src", "src.csv", R"({"path": "in-${partition_key}.csv"})") + ", " +
                 pipeline_node("out", "snk.csv", json{{"path", (outside.path() / "daily-${partition_key}.csv").string()}}.dump()) +
                 R"(], "edges": [)" + pipeline_edge("src", "out") + "]}");
  Answer created = call(operator_token, "POST", "/api/backfills",
                        {{"action", "create"}, {"pipeline", "pipelines/daily.json"}, {"from", "2026-03-01"}, {"to", "2026-03-01"}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = created.body["id"];
  // The slice once it has ended, and its error.
  auto ended = [&] {
    json slice;
    EXPECT_TRUE(wait_until([&] {
      Answer record = call(operator_token, "GET", "/api/backfills?id=" + id, nullptr);
      if (!record.body.is_object() || !record.body.contains("partitions")) return false;
      slice = record.body["partitions"][0];
      return slice["state"] == "succeeded" || slice["state"] == "failed";
    }, std::chrono::seconds(60))) << slice;
    return slice;
  };
  // A retry is refused while the worker still holds the backfill.
  auto retry_as = [&](const std::string& token) {
    Answer answer;
    EXPECT_TRUE(wait_until([&] {
      answer = call(token, "POST", "/api/backfills", {{"action", "retry"}, {"id", id}});
      return answer.status != 409;
    }, std::chrono::seconds(20))) << answer.body;
    return answer;
  };
  const std::string refusal = "lies outside the workspace " + fs::canonical(ws()).string() +
                              ", and a run started below admin writes only inside it";

  json slice = ended();
  EXPECT_EQ(slice["state"], "failed") << slice;
  EXPECT_NE(slice.value("error", "").find(refusal), std::string::npos) << slice;
  EXPECT_FALSE(fs::exists(target));

  ASSERT_EQ(retry_as(operator_token).status, 200);
  slice = ended();
  EXPECT_EQ(slice["state"], "failed") << slice;
  EXPECT_NE(slice.value("error", "").find(refusal), std::string::npos) << slice;
  EXPECT_FALSE(fs::exists(target));

  ASSERT_EQ(retry_as(kAdminToken).status, 200);
  slice = ended();
  EXPECT_EQ(slice["state"], "succeeded") << slice;
  EXPECT_EQ(read_text(target), "a\n1\n");
}

}  // namespace
}  // namespace sorbel::e2e
