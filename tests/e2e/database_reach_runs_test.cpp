// The places the database and lakehouse stages name, judged before a real run's first stage: a
// database file, a lake's catalog and data folder, a table's folder, a dead-letter file or a
// TLS key goes through the same check as a file sink's path. No run, an admin's neither, writes
// the audit log, the run records, the state or the workspace's settings through them; a run an
// operator starts on a deployed pipeline (through `sorbel-runner serve`) also writes nothing
// into the pipelines folder and reads nothing outside the workspace or in a secrets file, however
// its parameters fill the node. Each refusal names the node, the property and the rule.

#include <httplib.h>
#include <poll.h>
#include <unistd.h>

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

namespace sorbel::e2e {
namespace {

using nlohmann::json;
using testing_peers::free_loopback_port;
using testing_peers::LoopbackListener;
using testing_peers::open_loopback_listener;

// A one-row source feeding `sink` (a component id and its properties as JSON).
std::string one_row_into(const std::string& sink, const json& props, const std::string& parameters = "{}") {
  return R"({"parameters": )" + parameters + R"(, "nodes": [)" +
         pipeline_node("src", "code.sql", R"({"sql": "SELECT 1 AS a"})") + ", " + pipeline_node("out", sink, props.dump()) +
         R"(], "edges": [)" + pipeline_edge("src", "out") + "]}";
}

// `source` alone, with `parameters`.
std::string lone_source(const std::string& source, const json& props, const std::string& parameters = "{}") {
  return R"({"parameters": )" + parameters + R"(, "nodes": [)" + pipeline_node("src", source, props.dump()) +
         R"(], "edges": []})";
}

// Protected places, for every role: the admin's own command-line run is refused before anything
// is written, and the file it would have replaced is as it was.
TEST(DatabaseReachRuns, NoRunWritesTheRecordsOrTheSettingsThroughADatabase) {
  struct Case {
    const char* name;
    std::string pipeline;
    const char* refusal;
    const char* untouched;  // a file of the workspace the run must leave as it was
  };
  const int port = free_loopback_port();
  const std::vector<Case> cases = {
      {"sqlite_file_over_the_audit_log", one_row_into("snk.sqlite", {{"database", "logs/audit.ndjson"}, {"tableName", "t"}}),
       "error    : node out: database logs/audit.ndjson is in a place that holds", "logs/audit.ndjson"},
      {"duckdb_file_over_the_deployed_list", one_row_into("snk.duckdb", {{"database", ".sorbel/deployed.json"}, {"tableName", "t"}}),
       "error    : node out: database .sorbel/deployed.json is in a place that holds", ".sorbel/deployed.json"},
      {"ducklake_sqlite_catalog_in_the_settings",
       one_row_into("snk.ducklake", {{"path", "sqlite:.sorbel/lake.sqlite"}, {"tableName", "t"}}),
       "error    : node out: path .sorbel/lake.sqlite is in a place that holds", ".sorbel/deployed.json"},
      {"ducklake_file_catalog_in_the_settings", one_row_into("snk.ducklake", {{"path", ".sorbel/lake.ducklake"}, {"tableName", "t"}}),
       "error    : node out: path .sorbel/lake.ducklake is in a place that holds", ".sorbel/deployed.json"},
      {"ducklake_data_folder_in_the_state",
       one_row_into("snk.ducklake", {{"path", "lake.ducklake"}, {"dataPath", "state/"}, {"tableName", "t"}}),
       "error    : node out: dataPath state/ is in a place that holds", "state/cursor.json"},
      {"iceberg_table_over_the_run_records", one_row_into("snk.iceberg", {{"path", "runs"}}),
       "error    : node out: path runs is in a place that holds", "runs/keep.json"},
      {"delta_table_in_the_logs", one_row_into("snk.delta", {{"path", "logs\\delta"}}),
       "error    : node out: path logs/delta is in a place that holds", "logs/audit.ndjson"},
      // Refused before the stage connects: the server on this port is never asked.
      {"dead_letters_over_the_deployed_list",
       one_row_into("snk.postgres", {{"host", "127.0.0.1"}, {"port", port}, {"tableName", "t"},
                                  {"deadLetterPath", ".sorbel/deployed.json"}}),
       "error    : node out: deadLetterPath .sorbel/deployed.json is in a place that holds", ".sorbel/deployed.json"},
      {"maintenance_of_a_catalog_in_the_settings",
       lone_source("src.ducklake.maintain", {{"path", ".sorbel/m.ducklake"}, {"operation", "cleanupFiles"}}),
       "error    : node src: path .sorbel/m.ducklake is in a place that holds", ".sorbel/deployed.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path ws = dir.path();
    write_text(ws / "logs" / "audit.ndjson", "{\"kept\":1}\n");
    write_text(ws / ".sorbel" / "deployed.json", "{\"kept\":2}\n");
    write_text(ws / "state" / "cursor.json", "{\"kept\":3}\n");
    write_text(ws / "runs" / "keep.json", "{\"kept\":4}\n");
    const std::string kept = read_text(ws / c.untouched);
    write_text(ws / "p.json", c.pipeline);
    ProcResult r = run_runner({"--pipeline", "p.json"}, ws, {{"SORBEL_WORKSPACE", ws.string()}});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.refusal), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("which no run writes"), std::string::npos) << r.out;
    EXPECT_EQ(read_text(ws / c.untouched), kept);
    EXPECT_FALSE(fs::exists(ws / ".sorbel" / "lake.sqlite"));
    EXPECT_FALSE(fs::exists(ws / ".sorbel" / "lake.ducklake"));
  }
}

using ReachRunAnswer = ConsoleAnswer;

class DatabaseReachOperatorRuns : public testing::Test {
 protected:
  void SetUp() override {
    write_text(ws() / "secrets.env", "TOP_SECRET=hunter2-from-secrets\n");
    console.start(ws(), kAdminToken);
    if (HasFatalFailure()) return;
    operator_token = console.operator_token();
    port = console.port();
  }
  fs::path ws() const { return dir.path(); }

  ReachRunAnswer run(const std::string& token, const std::string& file, const json& params) {
    return console.run(token, file, params);
  }

  static constexpr const char* kAdminToken = "database-reach-admin";
  TempDir dir;
  TempDir outside;
  OperatorConsole console;
  int port = 0;
  std::string operator_token;
};

// Deployed pipelines whose place comes from a parameter: the operator's value is judged where
// the stage opens it, whatever kind of field holds it.
TEST_F(DatabaseReachOperatorRuns, APlaceFromAParameterStaysInsideTheWorkspace) {
  const std::string param = R"({"place": {"type": "string"}})";
  const std::string workspace = fs::canonical(ws()).string();
  const std::string elsewhere = (outside.path() / "table").string();
  write_text(outside.path() / "table" / "_delta_log" / "00000000000000000000.json", "{}\n");
  struct Case {
    const char* name;
    std::string pipeline;
    std::string value;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"delta_table_into_the_pipelines_folder", one_row_into("snk.delta", {{"path", "${place}"}}, param), "pipelines/t",
       "node out: path pipelines/t lies in the workspace's pipelines folder, where only an admin deploys"},
      {"lake_catalog_into_the_pipelines_folder",
       one_row_into("snk.ducklake", {{"path", "sqlite:${place}"}, {"tableName", "t"}}, param), "pipelines/lake.sqlite",
       "node out: path pipelines/lake.sqlite lies in the workspace's pipelines folder, where only an admin deploys"},
      {"iceberg_table_outside", one_row_into("snk.iceberg", {{"path", "${place}"}}, param), elsewhere + "-new",
       "node out: path " + elsewhere + "-new lies outside the workspace " + workspace +
           ", and a run started below admin writes only inside it"},
      {"sqlite_source_reads_the_secrets", lone_source("src.sqlite", {{"database", "${place}"}, {"tableName", "t"}}, param),
       "secrets.env", "node src: database secrets.env is in a place that holds"},
      {"postgres_key_is_the_secrets_file",
       lone_source("src.postgres", {{"host", "127.0.0.1"}, {"port", port}, {"tableName", "t"}, {"sslkey", "${place}"}}, param),
       "secrets.env", "node src: sslkey secrets.env is in a place that holds"},
      {"delta_source_outside", lone_source("src.delta", {{"path", "${place}"}}, param), elsewhere,
       "node src: path " + elsewhere + " lies outside the workspace " + workspace +
           ", and a run started below admin reads only inside it"},
      {"iceberg_source_climbs_out", lone_source("src.iceberg", {{"path", "${place}"}}, param), "..",
       "node src: path .. lies outside the workspace " + workspace + ", and a run started below admin reads only inside it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(ws() / "pipelines" / "p.json", c.pipeline);
    ReachRunAnswer a = run(operator_token, "pipelines/p.json", {{"place", c.value}});
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["status"], "error") << a.body;
    const std::string error = a.body.value("error", a.body.dump());
    EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
  }
  EXPECT_FALSE(fs::exists(outside.path() / "table-new"));
  EXPECT_FALSE(fs::exists(ws() / "pipelines" / "t"));
  EXPECT_FALSE(fs::exists(ws() / "pipelines" / "lake.sqlite"));
  EXPECT_EQ(read_text(ws() / "secrets.env"), "TOP_SECRET=hunter2-from-secrets\n");

  // The admin deploys, and may write into the pipelines folder.
  write_text(ws() / "pipelines" / "p.json", one_row_into("snk.delta", {{"path", "${place}"}}, param));
  ReachRunAnswer admin = run(kAdminToken, "pipelines/p.json", {{"place", "pipelines/t"}});
  ASSERT_EQ(admin.status, 200) << admin.body;
  EXPECT_EQ(admin.body["status"], "ok") << admin.body;
  EXPECT_TRUE(fs::exists(ws() / "pipelines" / "t" / "_delta_log"));
}

// A parameter that chooses the server a stage connects to is refused before the stage runs,
// whatever client the stage speaks through: libpq, a lake's PostgreSQL catalog, a REST catalog,
// an HTTP database. The listener standing for the operator's host is never connected to.
TEST_F(DatabaseReachOperatorRuns, AParameterChoosesNoServerACredentialGoesTo) {
  const LoopbackListener listener = open_loopback_listener(8);
  const std::string at = std::to_string(listener.port);
  const std::string param = R"({"place": {"type": "string"}})";
  struct Case {
    const char* name;
    std::string pipeline;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"postgres_host",
       lone_source("src.postgres", {{"host", "${place}"}, {"port", listener.port}, {"tableName", "t"}, {"password", "pw"}},
                   param),
       "node src: parameter 'place' chooses the host of host (127.0.0.1:" + at +
           "), and a run started below admin sends password, environment only to a host the pipeline names itself"},
      {"lake_catalog_in_postgres",
       one_row_into("snk.ducklake", {{"path", "postgres:host=${place} port=" + at + " dbname=lake"}, {"dataPath", "lake/"},
                                     {"tableName", "t"}},
                    param),
       "node out: parameter 'place' chooses the host of path (127.0.0.1:" + at +
           "), and a run started below admin sends environment only to a host the pipeline names itself"},
      {"iceberg_rest_catalog",
       lone_source("src.iceberg", {{"catalog", "rest"}, {"catalogUri", "http://${place}:" + at}, {"warehouse", "wh"},
                                   {"namespace", "n"}, {"table", "t"}, {"authType", "token"}, {"token", "tk"}},
                   param),
       "node src: parameter 'place' chooses the host of catalogUri (http://127.0.0.1:" + at +
           "), and a run started below admin sends token only to a host the pipeline names itself"},
      {"clickhouse_endpoint",
       lone_source("src.clickhouse", {{"endpoint", "http://${place}:" + at}, {"tableName", "t"}, {"password", "pw"}}, param),
       "node src: parameter 'place' chooses the host of endpoint (http://127.0.0.1:" + at +
           "), and a run started below admin sends password only to a host the pipeline names itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(ws() / "pipelines" / "p.json", c.pipeline);
    ReachRunAnswer a = run(operator_token, "pipelines/p.json", {{"place", "127.0.0.1"}});
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["status"], "error") << a.body;
    const std::string error = a.body.value("error", a.body.dump());
    EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
  }
  // No stage connected: the listener holds no connection waiting to be accepted.
  pollfd waiting{listener.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 0), 0);
  ::close(listener.fd);
}

}  // namespace
}  // namespace sorbel::e2e
