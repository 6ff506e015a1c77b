// The GizmoSQL source and sink stages, called as the run loop calls them, against the fake Flight
// server of flight_fake/ (no GizmoSQL server is packaged here); their compile branches through the
// node compiler; and the text a build without the flight bridge gives.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/base/bridge_module.h"
#include "engine/connectors/databases/arrow/gizmosql_stages.h"
#include "engine/plan/compilers/node_compiler.h"
#include "tests/connectors/databases/flight_fake/flight_fake.h"
#include "tests/connectors/databases/sql_helpers_test_support.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::DatabaseStageRun;
using testing_support::FakeEndpoint;
using testing_support::FakeFlightServer;
using testing_support::FakeQueryAnswer;
using testing_support::FakeStatus;

// Short limits for the stage runs of a test, the defaults again afterwards.
struct GizmoStageLimits {
  GizmoStageLimits() {
    set_gizmosql_stage_overrides({std::chrono::milliseconds(2000), std::chrono::milliseconds(2000), {}, {}});
  }
  ~GizmoStageLimits() { set_gizmosql_stage_overrides({}); }
};

Json gizmo_conn(const FakeFlightServer& server, Json extra) {
  Json s{{"host", "127.0.0.1"}, {"port", server.port()}, {"username", "ann"}, {"password", "pw-stage-5531"},
         {"tls", false},       {"tls_skip_verify", false}};
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

FakeQueryAnswer two_endpoints() {
  FakeQueryAnswer a;
  for (auto [ticket, file] : {std::pair{"a", "endpoint_a.arrows"}, std::pair{"b", "endpoint_b.arrows"}}) {
    FakeEndpoint e;
    e.ticket = ticket;
    e.messages = testing_support::ipc_file_messages(testing_support::flight_fixture(file));
    a.endpoints.push_back(std::move(e));
  }
  return a;
}

// ---- Source ----

// A relation that later stages read twice becomes a table and the file goes; one read once is a
// view over the file, which stays in the run's folder (removed with it).
TEST(GizmoSqlSource, LandsTheResultAsATableOrAView) {
  GizmoStageLimits limits;
  FakeFlightServer server;
  server.set_query([](const std::string&) { return two_endpoints(); });
  for (bool single_reader : {false, true}) {
    testing_support::ScratchDir scratch;
    // A folder with a quote in its name, and a relation with one: the file path and the
    // relation are each quoted for DuckDB their own way.
    DatabaseStageRun run(scratch.path() / "o'runs");
    const std::string relation = "it's";
    auto summary = run.call("run_gizmosql_source",
                            gizmo_conn(server, {{"node_id", relation}, {"query", "SELECT * FROM people"},
                                                {"single_reader", single_reader}}),
                            relation);
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(*summary, "gizmosql: materialized 7 records into it's");
    EXPECT_EQ(run.rows("SELECT table_type FROM information_schema.tables WHERE table_name = 'it''s'").dump(),
              single_reader ? R"([{"table_type":"VIEW"}])" : R"([{"table_type":"BASE TABLE"}])");
    EXPECT_EQ(run.rows("SELECT count(*) AS n, max(id) AS top FROM \"it's\"").dump(), R"([{"n":7,"top":7}])");
    const fs::path file = gizmosql_result_file(run.database(), relation);
    EXPECT_EQ(file, fs::path(run.database() + ".gizmosql-it_s.parquet"));
    EXPECT_EQ(fs::exists(file), single_reader);
    for (const auto& e : fs::directory_iterator(fs::path(run.database()).parent_path()))
      if (e.path() != file) {
        EXPECT_EQ(e.path().extension(), ".duckdb") << e.path();
      }
  }
  EXPECT_EQ(gizmosql_result_file("/r/run.duckdb", "sales.eu/ü"), fs::path("/r/run.duckdb.gizmosql-sales_eu__.parquet"));
}

TEST(GizmoSqlSource, AFailedLoadStillRemovesTheFile) {
  GizmoStageLimits limits;
  FakeFlightServer server;
  server.set_query([](const std::string&) { return two_endpoints(); });
  DatabaseStageRun run;
  ASSERT_EQ(run.sql("CREATE VIEW orders AS SELECT 1 AS x"), "");
  auto summary = run.call("run_gizmosql_source", gizmo_conn(server, {{"node_id", "orders"}, {"query", "q"}}), "orders");
  ASSERT_FALSE(summary);
  EXPECT_NE(summary.error().message().find("orders"), std::string::npos) << summary.error().message();
  EXPECT_FALSE(fs::exists(gizmosql_result_file(run.database(), "orders")));
}

TEST(GizmoSqlSource, FlightErrorsPassUnchangedAndTheSecretsStayOut) {
  GizmoStageLimits limits;
  FakeFlightServer server;
  server.set_handshake({.fail = FakeStatus{16, "no such user"}});
  DatabaseStageRun run;
  testing::internal::CaptureStderr();
  auto summary = run.call("run_gizmosql_source", gizmo_conn(server, {{"node_id", "n"}, {"query", "q"}}), "n");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().kind(), ErrorKind::Query);
  EXPECT_EQ(summary.error().message(),
            "gizmosql: authentication failed: code: 'The request does not have valid authentication credentials', "
            "message: \"no such user\"");
  EXPECT_EQ(err.find("pw-stage-5531"), std::string::npos) << err;
}

TEST(GizmoSqlSource, WarnsThatSkippingVerificationIsIgnored) {
  GizmoStageLimits limits;
  DatabaseStageRun run;
  Json settings{{"node_id", "n"}, {"host", "127.0.0.1"}, {"port", 1},  {"username", ""},
                {"password", ""},  {"query", "q"},       {"tls", true}, {"tls_skip_verify", true}};
  testing::internal::CaptureStderr();
  auto summary = run.call("run_gizmosql_source", settings, "n");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().message(), "gizmosql: connect https://127.0.0.1:1: transport error");
  EXPECT_NE(err.find("[sorbel:gizmosql] n: tlsSkipVerify is ignored - the server's certificate is always verified"),
            std::string::npos)
      << err;
}

// ---- Sink ----

struct ModeCase {
  const char* mode;
  const char* table_statement;
};

TEST(GizmoSqlSink, TheModeChoosesTheTableStatement) {
  const ModeCase cases[] = {
      {"append", "CREATE TABLE IF NOT EXISTS"}, {"overwrite", "CREATE OR REPLACE TABLE"},
      {"create", "CREATE OR REPLACE TABLE"},    {"Overwrite", "CREATE TABLE IF NOT EXISTS"},
      {"replace", "CREATE TABLE IF NOT EXISTS"}, {" overwrite", "CREATE TABLE IF NOT EXISTS"},
  };
  for (const ModeCase& c : cases) {
    GizmoSqlSinkSettings s;
    s.table = "analytics.orders";
    s.mode = c.mode;
    auto statements = gizmosql_sink_statements(s, {{"id", "INTEGER"}, {"a\"b", "VARCHAR"}}, {});
    ASSERT_EQ(statements.size(), 1u);
    // The table setting is one identifier: its dot does not name a schema.
    EXPECT_EQ(statements[0], fmt::format("{} \"analytics.orders\" (\"id\" INTEGER, \"a\"\"b\" VARCHAR)", c.table_statement))
        << c.mode;
  }
}

TEST(GizmoSqlSink, SendsRowsAsLiteralsInBatchesOf500) {
  GizmoStageLimits limits;
  FakeFlightServer server;
  DatabaseStageRun run;
  ASSERT_EQ(run.sql("CREATE TABLE up AS SELECT i AS id, 'n' || i AS name FROM range(1001) t(i) ORDER BY i"), "");
  auto summary = run.call("run_gizmosql_sink",
                          gizmo_conn(server, {{"relation", "up"}, {"table", "t"}, {"mode", "overwrite"}}), "snk");
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(*summary, "gizmosql: wrote 1001 rows to t");
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 5u);  // the Handshake, the table, three INSERTs
  EXPECT_EQ(calls[1].detail, "CREATE OR REPLACE TABLE \"t\" (\"id\" BIGINT, \"name\" VARCHAR)");
  const std::size_t expected_rows[] = {500, 500, 1};
  for (int i = 0; i < 3; ++i) {
    const std::string& insert = calls[2 + i].detail;
    EXPECT_TRUE(insert.starts_with("INSERT INTO \"t\" (\"id\", \"name\") VALUES (")) << insert.substr(0, 60);
    std::size_t tuples = 1;
    for (std::size_t at = insert.find("), ("); at != std::string::npos; at = insert.find("), (", at + 1)) ++tuples;
    EXPECT_EQ(tuples, expected_rows[i]);
  }
  EXPECT_TRUE(calls[4].detail.ends_with("VALUES (1000, 'n1000')")) << calls[4].detail;
}

TEST(GizmoSqlSink, LiteralsOfEveryKindAndExactDecimals) {
  GizmoStageLimits limits;
  FakeFlightServer server;
  DatabaseStageRun run;
  ASSERT_EQ(run.sql("CREATE TABLE up AS SELECT * FROM (VALUES "
                    "(1, 'O''Brien', true, {'a': 1}, 12345678901234567890.123456789::DECIMAL(38,9), 2.5::DOUBLE), "
                    "(2, NULL, false, NULL, NULL, NULL)) v(id, name, ok, payload, amount, ratio)"),
            "");
  auto summary = run.call("run_gizmosql_sink", gizmo_conn(server, {{"relation", "up"}, {"table", "t"}, {"mode", "append"}}),
                          "snk");
  ASSERT_TRUE(summary) << summary.error().display();
  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].detail,
            "CREATE TABLE IF NOT EXISTS \"t\" (\"id\" INTEGER, \"name\" VARCHAR, \"ok\" BOOLEAN, "
            "\"payload\" STRUCT(a INTEGER), \"amount\" DECIMAL(38,9), \"ratio\" DOUBLE)");
  // The decimal goes as text, since a JSON number could not carry its 29 digits.
  EXPECT_EQ(calls[2].detail,
            "INSERT INTO \"t\" (\"id\", \"name\", \"ok\", \"payload\", \"amount\", \"ratio\") VALUES "
            "(1, 'O''Brien', TRUE, '{\"a\":1}', '12345678901234567890.123456789', 2.5), (2, NULL, FALSE, NULL, NULL, NULL)");
  // Rows that are not objects, or lack a column, give NULL.
  GizmoSqlSinkSettings s;
  s.table = "t";
  auto statements =
      gizmosql_sink_statements(s, {{"a", "INTEGER"}, {"b", "JSON"}}, {JsonValue(Json::array({1, 2})), JsonValue(Json{{"b", Json::array({"x'"})}})});
  ASSERT_EQ(statements.size(), 2u);
  EXPECT_EQ(statements[1], "INSERT INTO \"t\" (\"a\", \"b\") VALUES (NULL, NULL), (NULL, '[\"x''\"]')");
}

TEST(GizmoSqlSink, AnEmptyUpstreamStillSendsTheTableStatement) {
  GizmoStageLimits limits;
  FakeFlightServer server;
  DatabaseStageRun run;
  ASSERT_EQ(run.sql("CREATE TABLE up (id INTEGER)"), "");
  auto summary = run.call("run_gizmosql_sink",
                          gizmo_conn(server, {{"relation", "up"}, {"table", "t"}, {"mode", "overwrite"}}), "snk");
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(*summary, "gizmosql: wrote 0 rows to t");
  EXPECT_EQ(server.count("DoPut"), 1u);

  // A failing statement is the Flight text, unchanged.
  server.set_update([](const std::string&) { return testing_support::FakeUpdateAnswer{{}, FakeStatus{7, "read-only"}}; });
  auto refused = run.call("run_gizmosql_sink", gizmo_conn(server, {{"relation", "up"}, {"table", "t"}, {"mode", ""}}), "snk");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "gizmosql: do_put: code: 'The caller does not have permission to execute the specified operation', "
            "message: \"read-only\"");
}

// ---- Compiling ----

Result<PlanStage> gizmo_compile(std::string_view component, const Json& props, const NodeInputs& inputs,
                                std::map<std::string, std::uint64_t> consumers = {}) {
  PipelineNode n;
  n.id = "n1";
  n.data.label = "Node";
  n.data.componentId = std::string(component);
  n.data.properties = JsonValue(props);
  return compile_node_stage(n, component, inputs, consumers, {}, {});
}

struct GizmoRecordCase {
  const char* name;
  const char* component;
  const char* props;
  const char* settings;
};

TEST(GizmoSqlCompile, FillsTheWholeRecord) {
  const GizmoRecordCase cases[] = {
      {"source_defaults", "src.gizmosql", R"({"host":"h","query":" SELECT 1 "})",
       R"({"node_id":"n1","host":"h","port":31337,"username":"","password":"","tls":false,"tls_skip_verify":false,)"
       R"("query":" SELECT 1 ","single_reader":true})"},
      {"source_port_text_and_flags", "src.gizmosql",
       R"({"host":"h","query":"q","port":" 32010","username":"u","password":"p","tls":true,"tlsSkipVerify":"true"})",
       R"({"node_id":"n1","host":"h","port":32010,"username":"u","password":"p","tls":true,"tls_skip_verify":false,)"
       R"("query":"q","single_reader":true})"},
      {"source_port_zero", "src.gizmosql", R"({"host":"h","query":"q","port":0})",
       R"({"node_id":"n1","host":"h","port":0,"username":"","password":"","tls":false,"tls_skip_verify":false,)"
       R"("query":"q","single_reader":true})"},
      {"sink_bad_ports_and_empty_mode", "snk.gizmosql", R"({"host":"h","table":"a.b","port":70000,"mode":""})",
       R"({"relation":"up","host":"h","port":31337,"username":"","password":"","tls":false,"tls_skip_verify":false,)"
       R"("table":"a.b","mode":"append"})"},
      {"sink_mode_as_written", "snk.gizmosql", R"({"host":"h","table":"t","port":31.5,"mode":"create"})",
       R"({"relation":"up","host":"h","port":31337,"username":"","password":"","tls":false,"tls_skip_verify":false,)"
       R"("table":"t","mode":"create"})"},
  };
  for (const GizmoRecordCase& c : cases) {
    const bool source = std::string_view(c.component).starts_with("src.");
    auto stage = gizmo_compile(c.component, Json::parse(c.props), source ? NodeInputs{} : NodeInputs{{"main", {"up"}}});
    ASSERT_TRUE(stage) << c.name << ": " << stage.error().display();
    ASSERT_TRUE(stage->native) << c.name;
    EXPECT_EQ(stage->native->kind, source ? "run_gizmosql_source" : "run_gizmosql_sink") << c.name;
    EXPECT_EQ(stage->native->settings->dump(), c.settings) << c.name;
    EXPECT_TRUE(stage->sql.empty()) << c.name;
    EXPECT_EQ(stage->is_sink(), !source) << c.name;
    EXPECT_EQ(stage->input_relation, source ? std::nullopt : std::optional<std::string>("up")) << c.name;
  }
  // A source that two later stages read is no single reader.
  auto shared = gizmo_compile("src.gizmosql", Json{{"host", "h"}, {"query", "q"}}, {}, {{"n1", 2}});
  ASSERT_TRUE(shared);
  EXPECT_FALSE(shared->native->settings.get()["single_reader"].get<bool>());
}

TEST(GizmoSqlCompile, RefusesInTheirOrder) {
  const std::tuple<const char*, const char*, bool, const char*> cases[] = {
      {"src.gizmosql", R"({"query":"q"})", false, "Node (src.gizmosql / n1): src.gizmosql: host required"},
      {"src.gizmosql", R"({"host":"","query":"q"})", false, "Node (src.gizmosql / n1): src.gizmosql: host required"},
      {"src.gizmosql", R"({"host":"h","query":"  "})", false, "Node (src.gizmosql / n1): src.gizmosql: query required"},
      {"snk.gizmosql", R"({"host":"h","table":"t"})", false, "Node (n1) is missing its 'main' input"},
      {"snk.gizmosql", R"({"table":"t"})", true, "Node (snk.gizmosql / n1): snk.gizmosql: host required"},
      {"snk.gizmosql", R"({"host":"h","table":""})", true, "Node (snk.gizmosql / n1): snk.gizmosql: table required"},
  };
  for (const auto& [component, props, wired, error] : cases) {
    auto stage = gizmo_compile(component, Json::parse(props), wired ? NodeInputs{{"main", {"up"}}} : NodeInputs{});
    ASSERT_FALSE(stage) << props;
    EXPECT_EQ(stage.error().kind(), ErrorKind::Config) << props;
    EXPECT_EQ(stage.error().message(), error) << props;
  }
}

// ---- Without the bridge ----

// Runs a source stage with the loader pointed at a folder without the bridge, prints the error's
// kind and text, and exits.
void run_source_without_the_bridge() {
  testing_support::ScratchDir empty;
  set_bridge_folder(empty.path().string());
  DatabaseStageRun run;
  Json settings{{"node_id", "n"}, {"host", "127.0.0.1"}, {"port", 1}, {"query", "q"}};
  auto summary = run.call("run_gizmosql_source", settings, "n");
  std::fprintf(stderr, "%d %s\n", summary ? -1 : static_cast<int>(summary.error().kind()),
               summary ? "ran" : summary.error().message().c_str());
  std::exit(0);
}

// A threadsafe death test starts this program anew, so the bridge is not loaded yet when the
// child points the loader at a folder without it.
TEST(GizmoSqlBridgeMissing, TheStageSaysTheSupportCouldNotBeLoaded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_source_without_the_bridge(), testing::ExitedWithCode(0), "4 flight support could not be loaded: ");
}

}  // namespace
}  // namespace sorbel
