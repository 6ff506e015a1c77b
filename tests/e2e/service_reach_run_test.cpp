// The files the service and remote stages touch besides their data (a REST source's raw
// responses, a Salesforce sink's result files, an SFTP private key, a git clone) are judged
// before the first stage of a run through the real `sorbel-runner`: no run writes the
// workspace's records or settings, and a run an operator starts through `sorbel-runner serve`
// reads and writes only inside the workspace and never in its pipelines folder. Each refusal
// names the node, the property and the rule, and nothing is fetched or written.

#include <httplib.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/operator_console.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/scripted_http_peer.h"

namespace sorbel::e2e {
namespace {

using nlohmann::json;
using testing_peers::ScriptedHttpPeer;
using testing_peers::ScriptedReply;

constexpr const char* kAuditLine = R"({"action":"earlier"})";

// One source node, or a source and the sink it feeds, as a pipeline.
std::string one_node(const std::string& id, const std::string& component, const json& props) {
  return R"({"nodes": [)" + pipeline_node(id, component, props.dump()) + R"(], "edges": []})";
}
std::string into_sink(const std::string& id, const std::string& component, const json& props) {
  return R"({"nodes": [)" + pipeline_node("src", "src.csv", R"({"path": "in.csv"})") + ", " +
         pipeline_node(id, component, props.dump()) + R"(], "edges": [)" + pipeline_edge("src", id) + "]}";
}

// A workspace with an audit log and secrets of its own, and an API that answers every request.
class ServiceReachRuns : public testing::Test {
 protected:
  ServiceReachRuns()
      : api([](const auto&) {
          return ScriptedReply{.status = 200, .body = R"([{"id": 1}])", .content_type = "application/json"};
        }) {}
  void SetUp() override {
    write_text(ws() / "in.csv", "id\n1\n");
    write_text(ws() / "logs" / "audit.ndjson", kAuditLine);
    write_text(ws() / "secrets.env", "TOP_SECRET=hunter2-from-secrets\n");
  }
  fs::path ws() const { return dir.path(); }
  json rest(const std::string& raw) const { return {{"url", api.base_url() + "/items"}, {"rawResponseDestination", raw}}; }

  TempDir dir;
  ScriptedHttpPeer api;
};

// Whoever runs it, a stage's side files go nowhere near the records and settings.
TEST_F(ServiceReachRuns, NoRunWritesTheRecordsOrTheSettings) {
  struct Case {
    const char* name;
    std::string pipeline;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"raw_response_into_the_audit_log", one_node("api", "src.rest", rest("logs/audit.ndjson")),
       "node api: rawResponseDestination logs/audit.ndjson is in a place that holds the workspace's audit log, run "
       "records or saved state, which no run writes"},
      {"raw_responses_into_the_settings", one_node("gql", "src.graphql",
                                                   {{"url", api.base_url() + "/graphql"}, {"query", "{ a }"},
                                                    {"rawResponseDestination", ".sorbel/"}}),
       "node gql: rawResponseDestination .sorbel/ is in a place that holds the workspace's own settings (.sorbel), "
       "which no run writes"},
      {"salesforce_results_into_the_run_records",
       into_sink("sf", "snk.salesforce",
                 {{"instanceUrl", api.base_url()}, {"accessToken", "T"}, {"object", "Account"}, {"resultsPath", "runs"}}),
       "node sf: resultsPath runs is in a place that holds the workspace's audit log, run records or saved state, "
       "which no run writes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(ws() / "p.json", c.pipeline);
    auto r = run_runner({"p.json"}, ws(), {{"SORBEL_DUCKDB_BIN", duckdb_bin().string()}});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("error    : " + c.refusal + "\n"), std::string::npos) << r.out << r.err;
  }
  // Nothing fetched, so no response and no result written anywhere; the audit log as it was.
  EXPECT_EQ(api.request_count(), 0u);
  EXPECT_TRUE(read_text(ws() / "logs" / "audit.ndjson").starts_with(kAuditLine));
}

// An operator's run through the console: deployed pipelines whose side files lie outside the
// workspace, in its pipelines folder or among its secrets are refused before anything runs; the
// same source writing its raw responses inside the workspace runs.
class OperatorServiceReach : public ServiceReachRuns {
 protected:
  void SetUp() override {
    ServiceReachRuns::SetUp();
    console.start(ws(), "service-reach-admin", EnvChanges{{"SORBEL_DUCKDB_BIN", duckdb_bin().string()}});
  }

  using Answer = ConsoleAnswer;
  // POST /api/run of a deployed pipeline, as the operator (or without a token).
  Answer run(const std::string& file, bool as_operator = false) {
    return console.run(as_operator ? console.operator_token() : std::string(), file, json::object());
  }

  OperatorConsole console;
};

TEST_F(OperatorServiceReach, ReadsAndWritesOnlyInsideTheWorkspace) {
  TempDir outside;
  const std::string root = fs::canonical(ws()).string();
  struct Case {
    const char* name;
    std::string pipeline;
    std::string node_and_property;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"sftp_key_from_the_secrets",
       one_node("f", "src.ftp", {{"protocol", "sftp"}, {"host", "127.0.0.1"}, {"port", api.port()}, {"user", "u"},
                                 {"privateKeyPath", "secrets.env"}}),
       "node f: privateKeyPath ",
       // The path is shown masked: a "...Key..." property's value counts as a secret.
       " is in a place that holds secret values, which a run started below admin does not read"},
      {"raw_responses_outside", one_node("api", "src.rest", rest((outside.path() / "raw").string() + "/")),
       "node api: rawResponseDestination ", "node api: rawResponseDestination " + (outside.path() / "raw").string() + "/ lies outside the workspace " +
           root + ", and a run started below admin writes only inside it"},
      {"raw_responses_deployed", one_node("api", "src.rest", rest("pipelines/")), "node api: rawResponseDestination ",
       "node api: rawResponseDestination pipelines/ lies in the workspace's pipelines folder, where only an admin "
       "deploys"},
      {"salesforce_results_outside",
       into_sink("sf", "snk.salesforce.bulk",
                 {{"instanceUrl", api.base_url()}, {"accessToken", "T"}, {"object", "Account"},
                  {"resultsPath", outside.path().string()}}),
       "node sf: resultsPath ", "node sf: resultsPath " + outside.path().string() + " lies outside the workspace " + root +
           ", and a run started below admin writes only inside it"},
      {"git_reads_the_workspace", one_node("g", "src.git", {{"repo", "."}}), "node g: repo . holds ",
       " inside it, which a run started below admin does not read"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string file = "pipelines/case" + std::to_string(i) + ".json";
    write_text(ws() / file, c.pipeline);
    Answer a = run(file, true);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["status"], "error") << a.body;
    const std::string error = a.body.is_object() && a.body["error"].is_string() ? a.body["error"].get<std::string>()
                                                                               : a.body.dump();
    EXPECT_TRUE(error.starts_with(c.node_and_property)) << error;
    EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
  }
  EXPECT_EQ(api.request_count(), 0u) << "nothing was fetched";
  EXPECT_TRUE(fs::is_empty(outside.path()));
  for (const auto& entry : fs::directory_iterator(ws() / "pipelines"))
    EXPECT_TRUE(entry.path().filename().string().starts_with("case")) << entry.path();

  // Inside the workspace the same source runs, and keeps its raw response there.
  write_text(ws() / "pipelines" / "inside.json", one_node("api", "src.rest", rest("captures/")));
  Answer ok = run("pipelines/inside.json", true);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body["status"], "ok") << ok.body;
  EXPECT_EQ(api.request_count(), 1u);
  ASSERT_TRUE(fs::is_directory(ws() / "captures"));
  EXPECT_EQ(std::distance(fs::directory_iterator(ws() / "captures"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace sorbel::e2e
