// snk.execsource and the node compiler's branches of the database stages that run natively:
// what each branch stores, defaults and refuses (messages name the component id).

#include <gtest/gtest.h>

#include "engine/connectors/databases/postgres/statement_sink.h"
#include "engine/plan/compilers/node_compiler.h"
#include "tests/connectors/databases/sql_helpers_test_support.h"

namespace sorbel {
namespace {

// Compiles a single node from JSON properties and checks either the settings of the native stage
// it yields or the text it is refused with; the last test runs the execsource stage itself. The
// helper gives the node the id n1, the label Node and, unless told otherwise, an upstream called
// up, and these literals come back in the expected messages and settings. A second helper turns
// the result into one JSON value, so that a failed compile prints its error instead of being
// dereferenced.
Result<PlanStage> compile_database_stage(std::string_view component, const std::string& props, bool wired = true) {
  PipelineNode node;
  node.id = "n1";
  node.data.label = "Node";
  node.data.properties = JsonValue(Json::parse(props));
  NodeInputs inputs;
  if (wired) inputs["main"] = {"up"};
  return compile_node_stage(node, component, inputs, {}, {}, {});
}

// Failures come back as JSON strings, which lets a caller test is_object() once and stream the
// value as the reason. An object therefore implies that both the stage and its native part exist.
Json database_stage_settings(const Result<PlanStage>& stage) {
  if (!stage) return Json("error: " + stage.error().message());
  if (!stage->native) return Json("no native stage");
  return stage->native->settings.get();
}

TEST(ExecSourceCompile, StatementsPerEngineAndMode) {
  const std::string pg = R"("host":"db","database":"d","username":"u","password":"p")";
  struct Case {
    std::string props;
    Json statements;
    std::string function;
  };
  // The first case loses its trailing semicolons and blanks but keeps the one inside 'a;b', and
  // without a mode it drops the table before creating it. Mode create leaves out the drop, and a
  // blank schema falls back to public. A quote inside a name is doubled, so my"t becomes "my""t".
  // The mysql engine doubles backticks instead and ignores the schema. The engine name is matched
  // by case: MySQL in mixed case gives the Postgres form.
  const Case cases[] = {
      {"{" + pg + R"(,"sql":"  SELECT 'a;b' AS x ;; ;  ","destTable":"t"})",
       Json::parse(R"(["DROP TABLE IF EXISTS \"public\".\"t\"","CREATE TABLE \"public\".\"t\" AS SELECT 'a;b' AS x"])"),
       "postgres_execute"},
      {"{" + pg + R"(,"sql":"SELECT 1","destTable":"t","destSchema":"  ","mode":"create"})",
       Json::parse(R"(["CREATE TABLE \"public\".\"t\" AS SELECT 1"])"), "postgres_execute"},
      {"{" + pg + R"(,"sql":"SELECT 1","destTable":"my\"t","destSchema":"Sales"})",
       Json::parse(R"(["DROP TABLE IF EXISTS \"Sales\".\"my\"\"t\"","CREATE TABLE \"Sales\".\"my\"\"t\" AS SELECT 1"])"),
       "postgres_execute"},
      {"{" + pg + R"(,"engine":"mysql","sql":"SELECT 1","destTable":"a`b","destSchema":"ignored"})",
       Json::parse(R"(["DROP TABLE IF EXISTS `a``b`","CREATE TABLE `a``b` AS SELECT 1"])"), "mysql_execute"},
      {"{" + pg + R"(,"engine":"MySQL","sql":"SELECT 1","destTable":"t"})",
       Json::parse(R"(["DROP TABLE IF EXISTS \"public\".\"t\"","CREATE TABLE \"public\".\"t\" AS SELECT 1"])"),
       "postgres_execute"},
  };
  for (const Case& c : cases) {
    // No input is wired: the stage must compile without one, count as a sink and still report no
    // input relation.
    auto stage = compile_database_stage("snk.execsource", c.props, false);
    Json s = database_stage_settings(stage);
    // Has to be an assertion rather than an expectation, because the lines below dereference stage
    // and native.
    ASSERT_TRUE(s.is_object()) << s << c.props;
    EXPECT_EQ(stage->native->kind, "run_execsource_sink");
    EXPECT_EQ(s["statements"], c.statements) << c.props;
    EXPECT_EQ(s["function"], c.function) << c.props;
    EXPECT_NE(s["setup_sql"].get<std::string>().find("AS sorbel_dst"), std::string::npos) << s["setup_sql"];
    EXPECT_TRUE(stage->is_sink());
    EXPECT_FALSE(stage->input_relation);
    EXPECT_TRUE(stage->sql.empty());
  }
}

TEST(DatabaseStageCompile, RefusalsNameTheComponentAndExecsourceTheNode) {
  // A string of blanks counts as missing, as the sql, query and cypher cases show. Where a table
  // name has two spellings, an empty tableName is not rescued by the other one: tableName "" with
  // table "t" is still refused.
  const std::pair<std::pair<std::string_view, std::string>, std::string> cases[] = {
      {{"snk.execsource", R"({"sql":"SELECT 1","destTable":"t"})"},
       "Node (snk.execsource / n1): connection is incomplete (host or connection string required)"},
      {{"snk.execsource", R"({"host":"h","sql":"  ","destTable":"t"})"}, "Node (snk.execsource / n1): SQL query is required"},
      {{"snk.execsource", R"({"host":"h","sql":"SELECT 1"})"},
       "Node (snk.execsource / n1): destination table is required"},
      {{"snk.clickhouse", R"({"tableName":"t"})"}, "snk.clickhouse: endpoint required (e.g. 'http://localhost:8123')"},
      {{"snk.clickhouse", R"({"endpoint":"http://h","tableName":"","table":"t"})"}, "snk.clickhouse: tableName required"},
      {{"src.clickhouse", R"({"endpoint":"http://h","query":"  "})"}, "src.clickhouse: query or tableName required"},
      {{"snk.neo4j", R"({"label":"L"})"}, "snk.neo4j: endpoint required (e.g. 'http://localhost:7474')"},
      {{"snk.neo4j", R"({"url":"http://h","cypher":"  "})"}, "snk.neo4j: label required (or supply your own cypher)"},
      {{"src.neo4j", R"({"endpoint":"http://h"})"}, "src.neo4j: cypher required"},
      {{"snk.turso", R"({"url":"http://h"})"}, "snk.turso: tableName required"},
      {{"src.turso", R"({"endpoint":""})"}, "src.turso: url required"},
      {{"src.turso", R"({"url":"http://h"})"}, "src.turso: query or tableName required"},
  };
  for (const auto& [input, message] : cases) {
    auto stage = compile_database_stage(input.first, input.second);
    ASSERT_FALSE(stage) << input.first << " " << input.second;
    EXPECT_EQ(stage.error().kind(), ErrorKind::Config);
    EXPECT_EQ(stage.error().message(), message);
  }
  // Compared by its fixed parts, since the wording inside the parentheses is not pinned here.
  auto bad_params = compile_database_stage("src.neo4j", R"({"endpoint":"http://h","cypher":"RETURN 1","parameters":"{oops"})");
  ASSERT_FALSE(bad_params);
  EXPECT_TRUE(bad_params.error().message().starts_with("src.neo4j (")) << bad_params.error().message();
  EXPECT_NE(bad_params.error().message().find("): parameters: the text is not a JSON object ("), std::string::npos)
      << bad_params.error().message();
  // The properties are complete this time, which leaves the missing input as the one thing to
  // refuse; that message carries the node id and not the component.
  auto unwired = compile_database_stage("snk.turso", R"({"url":"http://h","table":"t"})", false);
  ASSERT_FALSE(unwired);
  EXPECT_EQ(unwired.error().message(), "Node (n1) is missing its 'main' input");
}

TEST(DatabaseStageCompile, StoredSettingsAndDefaults) {
  struct Case {
    std::string_view component;
    std::string props;
    std::string kind;
    Json settings;
  };
  // Batch sizes fall back to the default for 0, for the float 5.0 and for the string "7". An empty
  // authToken hides token and gives null. Blank merge keys are dropped and the others trimmed. The
  // neo4j sink defaults its database to neo4j, while the ClickHouse sink turns an empty one into
  // null. Table names are quoted into the query, e`v as `e``v`. The J delimiter is needed where
  // the text contains a parenthesis followed by a quote, which would end a plain raw string.
  const Case cases[] = {
      {"snk.clickhouse", R"({"endpoint":"http://h","table":"t","database":"","batchSize":0,"password":"pw"})",
       "run_clickhouse_sink",
       Json::parse(R"({"relation":"up","endpoint":"http://h","table":"t","database":null,"user":null,"password":"pw","batch_size":10000})")},
      {"src.clickhouse", R"({"endpoint":"http://h","tableName":"e`v","database":"d"})", "run_clickhouse_source",
       Json::parse(R"({"node_id":"n1","endpoint":"http://h","query":"SELECT * FROM `d`.`e``v`","table_query":true,"database":"d","user":null,"password":null})")},
      {"snk.neo4j", R"J({"url":"http://h","cypher":"UNWIND $rows AS r CREATE (x)","mergeKeys":" id , ,email","batchSize":5.0})J",
       "run_neo4j_sink",
       Json::parse(R"J({"relation":"up","endpoint":"http://h","database":"neo4j","label":"","merge_keys":["id","email"],
                      "user":null,"password":null,"cypher":"UNWIND $rows AS r CREATE (x)","batch_size":1000})J")},
      {"src.neo4j", R"({"endpoint":"http://h","query":"RETURN 1","parameters":" {\"a\": 1} ","database":"g"})",
       "run_neo4j_source",
       Json::parse(R"({"node_id":"n1","endpoint":"http://h","database":"g","user":null,"password":null,"cypher":"RETURN 1","parameters":{"a":1}})")},
      {"snk.turso", R"({"endpoint":"libsql://x","tableName":"t","authToken":"","token":"tk","batchSize":"7"})",
       "run_turso_sink",
       Json::parse(R"({"relation":"up","url":"libsql://x","table":"t","mode":"append","auth_token":null,"batch_size":500})")},
      {"src.turso", R"({"url":"libsql://x","table":"we\"ird","token":"tk"})", "run_turso_source",
       Json::parse(R"({"node_id":"n1","url":"libsql://x","query":"SELECT * FROM \"we\"\"ird\"","auth_token":"tk"})")},
  };
  for (const Case& c : cases) {
    auto stage = compile_database_stage(c.component, c.props);
    // The streamed error() is evaluated only when the assertion fails, so a good stage never has
    // its error read.
    ASSERT_TRUE(stage) << c.component << ": " << stage.error().message();
    ASSERT_TRUE(stage->native);
    EXPECT_EQ(stage->native->kind, c.kind);
    EXPECT_EQ(stage->native->settings.get(), c.settings) << c.component;
    // Sources are wired to up as well, yet must report no input relation; a sink's must equal the
    // relation in its settings.
    const bool sink = c.component.starts_with("snk.");
    EXPECT_EQ(stage->is_sink(), sink) << c.component;
    EXPECT_EQ(stage->input_relation, sink ? std::optional<std::string>("up") : std::nullopt) << c.component;
  }
}

TEST(ExecSourceStage, CountsStatementsAndStopsAtTheFirstFailure) {
  testing_support::DatabaseStageRun run;
  auto none = run.call("run_execsource_sink", Json{{"setup_sql", ""}, {"function", "postgres_execute"},
                                                   {"statements", Json::array()}}, "n1");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "executed 0 statement(s) on the source server");
  // The postgres extension is not installed here: DuckDB's error ends the stage unchanged.
  auto failed = run.call("run_execsource_sink",
                         Json{{"setup_sql", "LOAD postgres; "}, {"function", "postgres_execute"},
                              {"statements", Json::array({"SELECT 1", "SELECT 2"})}},
                         "n1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::Query);
  EXPECT_NE(failed.error().message().find("postgres"), std::string::npos) << failed.error().message();
  // Set last because nothing here clears the flag again: a later call on this run would be
  // cancelled too.
  run.ctx().cancel->store(true);
  auto cancelled = run.call("run_execsource_sink", Json{{"statements", Json::array({"SELECT 1"})}}, "n1");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
}

}  // namespace
}  // namespace sorbel
