// What the node compiler reads, defaults and refuses for snk.sqlserver, snk.synapse,
// src.sqlserver and src.synapse, through the node compiler's own dispatch: which sink nodes it
// leaves to the DuckDB write path, and the settings record of the native stages.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "engine/plan/compilers/node_compiler.h"
#include "tests/support/scoped_env.h"

namespace sorbel {
namespace {

// Builds a one-node pipeline and sends it through the compiler's dispatch. The id "n" and the
// label "Label" come back in the expected error texts ("Label (snk.sqlserver / n): ..."), and the
// input "up" comes back as the sink's relation, so a change here also changes the expected values
// below. Sources are wired as well, since that is the default; `wired` false leaves the input map
// empty.
Result<PlanStage> sqlserver_compile(const char* component, const Json& props, bool wired = true) {
  PipelineNode node;
  node.id = "n";
  node.data.label = "Label";
  node.data.componentId = component;
  node.data.properties = JsonValue(props);
  NodeInputs inputs;
  if (wired) inputs["main"] = {"up"};
  return compile_node_stage(node, component, inputs, {}, {}, {});
}

// One node and its outcome. A set `settings` is the whole expected record rather than an excerpt,
// and `error` is then null; with `settings` null, `error` is the complete message.
struct SqlServerCompileCase {
  const char* name;
  const char* component;
  const char* props;
  const char* settings;  // null: refused with `error`
  const char* error;
};

class SqlServerCompile : public testing::TestWithParam<SqlServerCompileCase> {};

// Checks either the refusal or the native stage. The ASSERT forms end the test before a result
// without a value, or a stage without a native part, would be dereferenced.
TEST_P(SqlServerCompile, Settings) {
  const SqlServerCompileCase& c = GetParam();
  // The component's prefix decides which stage kind is expected and whether there must be an input
  // relation, so a case carries no flag for it.
  const bool sink = std::string_view(c.component).starts_with("snk.");
  auto r = sqlserver_compile(c.component, Json::parse(c.props));
  if (!c.settings) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Config);
    EXPECT_EQ(r.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->native);
  EXPECT_EQ(r->native->kind, sink ? "run_sqlserver_sink" : "run_sqlserver_source");
  // JSON objects compare by content whatever the order of their keys, so a key that is missing,
  // extra or of another type fails the case.
  EXPECT_EQ(r->native->settings.get(), Json::parse(c.settings));
  EXPECT_EQ(r->sql, "");
  EXPECT_EQ(r->is_sink(), sink);
  // A source is handed the wired input "up" too and must still report no input relation.
  EXPECT_EQ(r->input_relation, sink ? std::optional<std::string>("up") : std::nullopt);
}

// The connection part of a props object, without braces or a trailing comma. It has to be a macro,
// because only adjacent string literals are joined: R"({"tableName":"t",)" SQLSERVER_CONNECTION
// "}" becomes one JSON text. Whatever stands before it must end in a comma.
#define SQLSERVER_CONNECTION R"("host":"db","user":"u","database":"shop")"

// The refusals also fix the order of the checks: sink_host lacks a database and a table too, yet
// the host is named; sink_user lacks the same two and names the user; sink_database lacks only the
// table besides. sink_port_kept shows that deleteColumn is dropped with mode "truncate":
// delete_column is null in its record. Ports 0 and 70000 both turn into 1433. A case's name
// becomes part of the test's name, so it must be unique and consist of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SqlServerCompile,
    testing::Values(
        SqlServerCompileCase{
            "sink_row_by_row_defaults", "snk.sqlserver",
            R"({"bulk":false,"tableName":"orders",)" SQLSERVER_CONNECTION "}",
            R"({"relation":"up","host":"db","user":"u","password":"","database":"shop","schema":"dbo",)"
            R"("table":"orders","mode":"append","conflict_columns":[],"delete_value":"delete","delete_column":null,)"
            R"("batch_size":1000,"port":1433,"trust_cert":false,"encrypt":true})",
            nullptr},
        // An upsert always runs natively; lenient values fall back to their defaults, an empty
        // schema is kept, "table" stands in for a missing "tableName".
        SqlServerCompileCase{
            "synapse_upsert", "snk.synapse",
            R"({"mode":"upsert","conflictColumns":"id, code","deleteColumn":"op","deleteValue":"",)"
            R"("table":"t","schema":"","port":0,"batchSize":-1,"password":"p","trustCert":"true",)"
            R"("encrypt":false,)" SQLSERVER_CONNECTION "}",
            R"({"relation":"up","host":"db","user":"u","password":"p","database":"shop","schema":"",)"
            R"("table":"t","mode":"upsert","conflict_columns":["id","code"],"delete_value":"delete",)"
            R"("delete_column":"op","batch_size":1000,"port":1433,"trust_cert":false,"encrypt":false})",
            nullptr},
        SqlServerCompileCase{"sink_port_kept", "snk.sqlserver",
                             R"({"bulk":false,"tableName":"t","port":14330,"batchSize":250,"trustCert":true,)"
                             R"("mode":"truncate","deleteColumn":"op",)" SQLSERVER_CONNECTION "}",
                             R"({"relation":"up","host":"db","user":"u","password":"","database":"shop",)"
                             R"("schema":"dbo","table":"t","mode":"truncate","conflict_columns":[],)"
                             R"("delete_value":"delete","delete_column":null,"batch_size":250,"port":14330,)"
                             R"("trust_cert":true,"encrypt":true})",
                             nullptr},
        SqlServerCompileCase{"upsert_without_keys", "snk.sqlserver",
                             R"({"mode":"upsert","tableName":"t",)" SQLSERVER_CONNECTION "}", nullptr,
                             "snk.sqlserver: mode \"upsert\" needs conflictColumns - the column(s) identifying an "
                             "existing row, e.g. conflictColumns: [\"id\"]. Without them the write would insert "
                             "every row again on each run."},
        SqlServerCompileCase{"sink_host", "snk.sqlserver", R"({"bulk":false,"host":"","user":"u"})", nullptr,
                             "Label (snk.sqlserver / n): snk.sqlserver: host required"},
        SqlServerCompileCase{"sink_user", "snk.synapse", R"({"bulk":false,"host":"h"})", nullptr,
                             "Label (snk.synapse / n): snk.synapse: user required"},
        SqlServerCompileCase{"sink_database", "snk.sqlserver", R"({"bulk":false,"host":"h","user":"u"})",
                             nullptr, "Label (snk.sqlserver / n): snk.sqlserver: database required"},
        SqlServerCompileCase{"empty_table_name_not_replaced", "snk.sqlserver",
                             R"({"bulk":false,"tableName":"","table":"t",)" SQLSERVER_CONNECTION "}", nullptr,
                             "Label (snk.sqlserver / n): snk.sqlserver: tableName required"},
        // A table name stands for SELECT * with both names bracketed, "]" doubled.
        SqlServerCompileCase{"source_table", "src.sqlserver",
                             R"({"query":"  ","tableName":"or]ders","port":70000,)" SQLSERVER_CONNECTION "}",
                             R"({"node_id":"n","host":"db","port":1433,"user":"u","password":"","database":"shop",)"
                             R"("query":"SELECT * FROM [dbo].[or]]ders]","trust_cert":false,"encrypt":true})",
                             nullptr},
        SqlServerCompileCase{"source_query_as_written", "src.synapse",
                             R"({"query":" SELECT 1 ","tableName":"t","schema":"s","port":1,"encrypt":false,)"
                             SQLSERVER_CONNECTION "}",
                             R"({"node_id":"n","host":"db","port":1,"user":"u","password":"","database":"shop",)"
                             R"("query":" SELECT 1 ","trust_cert":false,"encrypt":false})",
                             nullptr},
        SqlServerCompileCase{"source_needs_query_or_table", "src.synapse", R"({"query":" ",)" SQLSERVER_CONNECTION "}",
                             nullptr, "Label (src.synapse / n): src.synapse: query or tableName required"},
        SqlServerCompileCase{"source_host", "src.sqlserver", R"({"query":"SELECT 1"})", nullptr,
                             "Label (src.sqlserver / n): src.sqlserver: host required"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without "bulk": false or mode "upsert" (exactly), the sink is a SQL stage that DuckDB writes
// through the attached server where its mssql extension can be loaded (downloads allowed stand
// for that here); nothing of the native record is read.
TEST(SqlServerCompileRoute, BulkWritesAreLeftToDuckDB) {
  testing_util::ScopedEnv downloads("SORBEL_EXTENSION_DOWNLOADS", "1");
  // Three ways of leaving bulk on: absent, the text "false", and true. The quoted "false" is not
  // the JSON boolean and so does not select the native path.
  for (const char* props : {R"({"tableName":"t",)" SQLSERVER_CONNECTION "}",
                            R"({"bulk":"false","mode":"append","tableName":"t",)" SQLSERVER_CONNECTION "}",
                            R"({"bulk":true,"tableName":"t",)" SQLSERVER_CONNECTION "}"}) {
    for (const char* component : {"snk.sqlserver", "snk.synapse"}) {
      auto r = sqlserver_compile(component, Json::parse(props));
      ASSERT_TRUE(r) << component << " " << props << ": " << r.error().display();
      EXPECT_FALSE(r->native) << component << " " << props;
      EXPECT_NE(r->sql.find("mssql"), std::string::npos) << r->sql;
      EXPECT_TRUE(r->is_sink());
    }
  }
  // "Upsert" is not "upsert": the DuckDB write path gets the node, and refuses the mode itself.
  auto r = sqlserver_compile("snk.sqlserver", Json::parse(R"({"mode":"Upsert","tableName":"t",)" SQLSERVER_CONNECTION "}"));
  // These props name no conflictColumns, so an exact "upsert" would have been refused for that
  // reason, as in upsert_without_keys. The text checked below shows that the other path did the
  // refusing.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("write mode 'Upsert'"), std::string::npos) << r.error().message();
}

TEST(SqlServerCompileRoute, NativeSinkNeedsItsInput) {
  // "bulk": false selects the native path, and the last argument leaves "main" unset. Connection
  // and table are complete, so the input is the one thing missing.
  auto r = sqlserver_compile("snk.sqlserver", Json::parse(R"({"bulk":false,"tableName":"t",)" SQLSERVER_CONNECTION "}"),
                             false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Label (n) is missing its 'main' input");
}


// Where mssql cannot be loaded (a DuckDB program that lists no extension), a node that asks for
// the bulk path is written by the native path in the bulk path's default mode, overwrite; a mode
// it names stands.
TEST(SqlServerCompileRoute, WithoutTheExtensionTheNativePathWritesInTheBulkPathsDefaultMode) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("sqlserver-route-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // A script in DuckDB's place that succeeds and prints nothing, hence lists no extension. The
  // stream is a temporary, so the file is closed at the end of this statement; Linux refuses to
  // execute a file that is still open for writing.
  std::ofstream(folder / "duckdb") << "#!/bin/sh\nexit 0\n";
  ::chmod((folder / "duckdb").c_str(), 0755);
  testing_util::ScopedEnv bin("SORBEL_DUCKDB_BIN", (folder / "duckdb").string());
  // With downloads allowed the node would go to the DuckDB write path, as in
  // BulkWritesAreLeftToDuckDB.
  testing_util::ScopedEnv downloads("SORBEL_EXTENSION_DOWNLOADS", std::nullopt);
  for (const char* component : {"snk.sqlserver", "snk.synapse"}) {
    auto plain = sqlserver_compile(component, Json::parse(R"({"tableName":"t",)" SQLSERVER_CONNECTION "}"));
    ASSERT_TRUE(plain) << plain.error().display();
    ASSERT_TRUE(plain->native);
    EXPECT_EQ(plain->native->settings.get().at("mode"), "overwrite");
    auto appending = sqlserver_compile(component, Json::parse(R"({"mode":"append","tableName":"t",)" SQLSERVER_CONNECTION "}"));
    ASSERT_TRUE(appending && appending->native);
    EXPECT_EQ(appending->native->settings.get().at("mode"), "append");
    // An explicit "bulk": false asks for the native path itself, whose default mode is append.
    // Only a node that wanted the bulk path gets overwrite, so the two defaults must not be
    // merged.
    auto batches = sqlserver_compile(component, Json::parse(R"({"bulk":false,"tableName":"t",)" SQLSERVER_CONNECTION "}"));
    ASSERT_TRUE(batches && batches->native);
    EXPECT_EQ(batches->native->settings.get().at("mode"), "append");
  }
  // The overload taking an error_code does not throw, so a folder that cannot be removed does not
  // fail the test.
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

}  // namespace
}  // namespace sorbel
