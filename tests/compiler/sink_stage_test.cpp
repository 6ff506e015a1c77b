// The sink write stage, the upsert stage of the server sinks, reject outputs of joins and
// checks, the AI budget check and the hand-over to the control-step compilers.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/builders/quality/builders.h"
#include "engine/plan/compilers/ai/compile_ai_budget.h"
#include "engine/plan/layers/extension_route.h"
#include "engine/plan/compilers/node_compiler.h"
#include "tests/readers/duckdb_cli_util.h"
#include "tests/support/scoped_env.h"

namespace sorbel {
namespace {

using Counts = std::map<std::string, std::uint64_t>;

// Builds a node without a component id, which the tests hand to the compiler separately. Empty
// props leave the properties unset instead of storing an empty object, and malformed JSON throws.
// A schema of nullopt means none was declared, which is distinct from a declared schema with no
// columns; the merge tests use both.
PipelineNode node_of(std::string id, std::string label, const std::string& props,
                     std::optional<std::vector<Column>> schema = std::nullopt) {
  PipelineNode n;
  n.id = std::move(id);
  n.data.label = std::move(label);
  if (!props.empty()) n.data.properties = JsonValue(Json::parse(props));
  n.data.schema = std::move(schema);
  return n;
}

// The type defaults to String because the merge tests look at column names alone.
Column column(std::string name, ColumnType type = ColumnType::String) {
  Column c;
  c.name = std::move(name);
  c.type = type;
  return c;
}

// Runs the node compiler with defaults for what most tests don't need. counts is keyed by relation
// name, and the reject tests add "<node>__reject" to it to get the reject statement. upstream
// holds the column names found before the node; left empty, a merge has just the declared schema
// to go by.
Result<PlanStage> compile_with_inputs(const PipelineNode& node, std::string_view id,
                                      const NodeInputs& inputs, const Counts& counts = {},
                                      const std::vector<std::string>& upstream = {}) {
  return compile_node_stage(node, id, inputs, counts, {}, upstream);
}

// One "main" port fed by a relation named up, which is where the "up" in the expected SQL and
// settings comes from.
const NodeInputs kMain{{"main", {"up"}}};

// One server sink with its properties and the settings expected from them. name becomes the test's
// suffix, so it must be unique and made of letters, digits and underscores. target is the quoted
// destination exactly as written to the settings, and family is 0 for the postgres and cockroach
// cases and 1 for the mysql and mariadb ones.
struct UpsertCase {
  const char* name;
  const char* id;
  const char* props;
  const char* target;
  int family;
};

class UpsertStage : public testing::TestWithParam<UpsertCase> {};

// A native upsert stage carries its work in the settings, so its sql must be empty while the input
// relation and the sink mode are still filled in. The ASSERT on native comes before the reads
// through it.
TEST_P(UpsertStage, FillsTheSettings) {
  const auto& c = GetParam();
  auto stage = compile_with_inputs(node_of("w", "Write", c.props), c.id, kMain);
  ASSERT_TRUE(stage) << stage.error().display();
  ASSERT_TRUE(stage->native);
  EXPECT_EQ(stage->native->kind, "run_upsert_sink");
  const Json& spec = stage->native->settings.get();
  EXPECT_EQ(spec.at("target"), c.target);
  EXPECT_EQ(spec.at("family"), c.family);
  EXPECT_EQ(spec.at("relation"), "up");
  EXPECT_EQ(stage->sql, "");
  EXPECT_EQ(stage->input_relation, "up");
  EXPECT_TRUE(stage->is_sink());
  EXPECT_EQ(stage->sink.value().mode, "upsert");
}

// The target has a schema part when one is given or the sink has a default. mysql without
// schemaName gives sorbel_dst."orders", whereas cockroach without one and postgres with an empty
// one fall back to "public". A table name of one space is kept as a name, not treated as blank.
// conflictColumns may be an array or text.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpsertStage,
    testing::Values(
        UpsertCase{"mysql_two_part", "snk.mysql", R"({"mode":"upsert","tableName":"orders","conflictColumns":["id"]})",
                   "sorbel_dst.\"orders\"", 1},
        UpsertCase{"mariadb_schema", "snk.mariadb", R"({"mode":"upsert","tableName":"orders","schemaName":"sales","conflictColumns":"id"})",
                   "sorbel_dst.\"sales\".\"orders\"", 1},
        UpsertCase{"cockroach_public", "snk.cockroach", R"({"mode":"upsert","tableName":"orders","conflictColumns":"id"})",
                   "sorbel_dst.\"public\".\"orders\"", 0},
        UpsertCase{"postgres_space_table", "snk.postgres", R"({"mode":"upsert","tableName":" ","schemaName":"","conflictColumns":"id"})",
                   "sorbel_dst.\"public\".\" \"", 0}),
    [](const auto& i) { return std::string(i.param.name); });

// Compares the settings as a whole, so a member added, dropped or renamed in the stage fails here.
// "id, ts" is split at the comma and trimmed into ["id","ts"], and an empty deleteValue becomes
// "delete".
TEST(UpsertStage, RecordsEveryField) {
  // The extension's path: where the postgres extension cannot be loaded, the engine's own layer
  // writes instead (tests/e2e_runs/postgres_layer_run_test.cpp).
  testing_util::ScopedEnv downloads("SORBEL_EXTENSION_DOWNLOADS", "1");
  auto stage = compile_with_inputs(node_of("w", "Write", R"({"mode":"upsert","tableName":"t","schemaName":"s","conflictColumns":"id, ts",
                                               "deleteColumn":"op","deleteValue":"","host":"h","database":"d"})"),
                                   "snk.postgres", kMain);
  ASSERT_TRUE(stage) << stage.error().display();
  Json expected = Json::parse(R"({"setup_sql":"","target":"sorbel_dst.\"s\".\"t\"","relation":"up","schema_name":"s",
                                  "table_name":"t","conflict_columns":["id","ts"],"delete_column":"op",
                                  "delete_value":"delete","family":0,"node_id":"w"})");
  Json got = stage->native->settings.get();
  // at throws when the member is missing, so setup_sql must still be present even though its text
  // isn't compared.
  expected["setup_sql"] = got.at("setup_sql");  // the attachment text is the setup's own
  EXPECT_EQ(got, expected);
  auto bare = compile_with_inputs(node_of("w", "Write", R"({"mode":"upsert","tableName":"t","conflictColumns":["id"]})"), "snk.mysql", kMain);
  ASSERT_TRUE(bare);
  // Unset options are written as null members, not left out: at would throw on an absent key.
  EXPECT_EQ(bare->native->settings->at("schema_name"), nullptr);
  EXPECT_EQ(bare->native->settings->at("delete_column"), nullptr);
}

// Configuration errors name the node by label, component id and node id. A conflict list of " , "
// holds nothing but blanks, so it is refused just like a missing one. The table name is refused
// when empty, though a single space passes in the cases above.
TEST(UpsertStage, Errors) {
  struct Case { const char* props; const char* message; };
  for (const auto& c : std::vector<Case>{
           {R"({"mode":"upsert","tableName":"t","conflictColumns":" , "})",
            "Write (snk.postgres / w): upsert mode needs at least one column in Conflict columns"},
           {R"({"mode":"upsert","tableName":"t"})", "Write (snk.postgres / w): upsert mode needs at least one column in Conflict columns"},
           {R"({"mode":"upsert","tableName":"","conflictColumns":"id"})", "Write (snk.postgres / w): table name is required"}}) {
    auto stage = compile_with_inputs(node_of("w", "Write", c.props), "snk.postgres", kMain);
    ASSERT_FALSE(stage) << c.props;
    EXPECT_EQ(stage.error().kind(), ErrorKind::Config);
    EXPECT_EQ(stage.error().message(), c.message);
  }
}

// Only an exact "upsert" on the four server sinks becomes the native stage.
TEST(UpsertStage, OtherSpellingsAndSinksTakeTheSqlPath) {
  // The extensions' paths: where the sqlite extension cannot be loaded, the engine's own layer
  // writes snk.sqlite instead (tests/e2e_runs/sqlite_layer_run_test.cpp).
  testing_util::ScopedEnv downloads("SORBEL_EXTENSION_DOWNLOADS", "1");
  struct Case { const char* id; const char* mode; };
  // The first two modes differ from "upsert" in letter case alone; the other three are spelled
  // exactly but belong to sinks outside the server group.
  for (const auto& c : std::vector<Case>{{"snk.postgres", "Upsert"}, {"snk.mysql", "UPSERT"}, {"snk.duckdb", "upsert"},
                                         {"snk.sqlite", "upsert"}, {"snk.motherduck", "upsert"}}) {
    auto stage = compile_with_inputs(node_of("w", "W", std::string(R"({"tableName":"t","conflictColumns":"id","mode":")") + c.mode + "\"}"),
                                     c.id, kMain);
    // Either outcome is accepted, but each is pinned down. A refusal must quote the mode as the
    // user wrote it, such as 'Upsert', and a stage that compiles must be plain SQL that deletes
    // rows from the target, with no native part.
    if (!stage) {
      EXPECT_EQ(stage.error().message(), std::string(c.id) + ": write mode '" + c.mode +
                                             "' isn't implemented yet (use 'overwrite', 'append', 'truncate', 'upsert', or 'merge')");
      continue;
    }
    EXPECT_FALSE(stage->native) << c.id << " " << c.mode;
    EXPECT_NE(stage->sql.find("DELETE FROM"), std::string::npos) << stage->sql;
  }
}

// With no mode given, the table is dropped and created again. Both statements sit in one
// transaction, so a failed write leaves the old table in place. CHECKPOINT follows COMMIT to move
// the committed rows from the write-ahead log into the file, and DETACH comes last because the
// checkpoint needs the database attached.
TEST(SinkWriteStage, AttachedFileIsWrittenAndDetached) {
  auto stage = compile_with_inputs(node_of("w", "W", R"({"database":"/d/o.duckdb","tableName":"t"})"), "snk.duckdb", kMain);
  ASSERT_TRUE(stage) << stage.error().display();
  EXPECT_EQ(stage->sql,
            "ATTACH '/d/o.duckdb' AS sorbel_dst; BEGIN TRANSACTION; DROP TABLE IF EXISTS sorbel_dst.\"t\"; CREATE "
            "TABLE sorbel_dst.\"t\" AS (SELECT * FROM \"up\"); COMMIT; CHECKPOINT sorbel_dst; DETACH sorbel_dst;");
  EXPECT_TRUE(stage->is_sink());
  EXPECT_EQ(stage->input_relation, "up");
  EXPECT_FALSE(stage->native);
  EXPECT_FALSE(stage->inline_candidate);
}

// The merge statement's columns: the node's declared ones, else those found upstream (also when
// the node declares an empty schema).
TEST(SinkWriteStage, MergeColumnsFromSchemaOrUpstream) {
  const char* props = R"({"tableName":"t","mode":"merge","conflictColumns":"id"})";
  // The declared and upstream lists differ in their second column, so the INSERT list shows which
  // one was used: "v" for the declared schema, "other" for the upstream names.
  auto declared = compile_with_inputs(node_of("w", "W", props, std::vector<Column>{column("id"), column("v")}), "snk.duckdb", kMain, {},
                                      {"id", "other"});
  ASSERT_TRUE(declared) << declared.error().display();
  EXPECT_NE(declared->sql.find("INSERT (\"id\", \"v\")"), std::string::npos) << declared->sql;
  auto empty = compile_with_inputs(node_of("w", "W", props, std::vector<Column>{}), "snk.duckdb", kMain, {}, {"id", "other"});
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_NE(empty->sql.find("INSERT (\"id\", \"other\")"), std::string::npos) << empty->sql;
  // Neither source of column names is present here, and a merge can't list its INSERT columns
  // without them, so compiling fails instead of guessing.
  auto none = compile_with_inputs(node_of("w", "W", props), "snk.duckdb", kMain);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "snk.duckdb: merge needs to know the input columns - connect the source so its schema is available, or "
            "use the 'upsert' mode");
}

// A publish group takes the transaction out of the stage's own SQL, and the group name is recorded
// on the stage instead. A blank group counts as none, so the stage opens its own transaction
// again. Blankness is tested without trimming the stored value: " g " keeps its spaces.
TEST(SinkWriteStage, PublishGroupOfDuckLake) {
  // The extension's path: the engine's own layer writes without these statements.
  testing_util::ScopedEnv downloads("SORBEL_EXTENSION_DOWNLOADS", "1");
  auto grouped = compile_with_inputs(node_of("w", "W", R"({"tableName":"t","publishGroup":" g "})"), "snk.ducklake", kMain);
  ASSERT_TRUE(grouped) << grouped.error().display();
  EXPECT_EQ(grouped->publish_group, " g ");
  EXPECT_EQ(grouped->sql.find("BEGIN TRANSACTION"), std::string::npos) << grouped->sql;
  auto blank = compile_with_inputs(node_of("w", "W", R"({"tableName":"t","publishGroup":"  "})"), "snk.ducklake", kMain);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->publish_group, std::nullopt);
  EXPECT_NE(blank->sql.find("BEGIN TRANSACTION"), std::string::npos) << blank->sql;
}

// The node compiler must hand a builder's error on without adding the node's label or id. display
// puts the kind, "config: ", in front of what message returns.
TEST(SinkWriteStage, BuilderErrorsPassUnchanged) {
  auto stage = compile_with_inputs(node_of("w", "W", R"({"mode":"merge","tableName":"t"})"), "snk.postgres", kMain);
  ASSERT_FALSE(stage);
  EXPECT_EQ(stage.error().display(),
            "config: snk.postgres: 'merge' is only supported for DuckDB-native targets (duckdb, sqlite, motherduck, "
            "ducklake, quack); use 'upsert' here");
  // The properties are complete here, so the error can come from the empty inputs alone. Unlike
  // the builder's message, this one names the node.
  auto missing = compile_with_inputs(node_of("w", "Write", R"({"mode":"upsert","tableName":"t","conflictColumns":"id"})"),
                                     "snk.postgres", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Write (w) is missing its 'main' input");
}

// A node that has a reject output, with the inputs it is wired to. tail is compared with the end
// of the stage's SQL, so the reject statement has to come last.
struct RejectCase {
  const char* name;
  const char* id;
  const char* props;
  NodeInputs inputs;
  const char* tail;  // the reject statement
};

class JoinReject : public testing::TestWithParam<RejectCase> {};

// The "j__reject" entry in the counts asks for the second relation beside the join's own.
TEST_P(JoinReject, Builds) {
  const auto& c = GetParam();
  auto stage = compile_with_inputs(node_of("j", "J", c.props), c.id, c.inputs, {{"j", 1}, {"j__reject", 1}});
  ASSERT_TRUE(stage) << stage.error().display();
  // The route depends on whether the spatial extension is available where the test runs, so the
  // test asks the same routing function and checks the matching form of SQL. The xf.join and
  // xf.lookup cases skip this branch.
  if (std::string_view(c.id) == "xf.join.spatial" &&
      node_extension_route(c.id, Json::parse(c.props)).route == ExtensionRoute::Layer) {
    // Without the spatial extension the geometry layer finds the unmatched rows by its grid.
    EXPECT_NE(stage->sql.find(" \"j__reject\" AS WITH"), std::string::npos) << stage->sql;
    EXPECT_NE(stage->sql.find("WHERE ST_Contains(a.__sorbel_mg, b.__sorbel_rg)"), std::string::npos) << stage->sql;
    // The layer first collects the ids of matched rows in __sj_hits, then keeps the main rows
    // whose id isn't among them.
    EXPECT_TRUE(stage->sql.ends_with("WHERE m.__sorbel_mid NOT IN (SELECT mid FROM __sj_hits)")) << stage->sql;
    return;
  }
  // A spatial join has setup SQL, so its relations are tables.
  EXPECT_TRUE(stage->sql.ends_with(std::string(" \"j__reject\" AS ") + c.tail)) << stage->sql;
}

// The main relation is called m, the same as the alias the reject statement gives it, hence "m" m
// in the expected text. The lookup relation l gets the alias r.
const NodeInputs kJoined{{"main", {"m"}}, {"lookup", {"l"}}};

// Key lists pair up by position: "a, b" with "x, y" gives m."a" = r."x" AND m."b" = r."y". NOT
// EXISTS also rejects a main row whose key is null, since a comparison with null never matches.
INSTANTIATE_TEST_SUITE_P(
    Cases, JoinReject,
    testing::Values(
        RejectCase{"join_pairs", "xf.join", R"({"leftKey":"a, b","rightKey":"x, y"})", kJoined,
                   "SELECT * FROM \"m\" m WHERE NOT EXISTS (SELECT 1 FROM \"l\" r WHERE m.\"a\" = r.\"x\" AND m.\"b\" = r.\"y\")"},
        RejectCase{"lookup_single", "xf.lookup", R"({"leftKey":"id","rightKey":"id"})", kJoined,
                   "SELECT * FROM \"m\" m WHERE NOT EXISTS (SELECT 1 FROM \"l\" r WHERE m.\"id\" = r.\"id\")"},
        RejectCase{"spatial", "xf.join.spatial",
                   R"({"leftGeomColumn":"g","rightGeomColumn":"h","relation":"contains"})", kJoined,
                   "SELECT * FROM \"m\" m WHERE NOT EXISTS (SELECT 1 FROM \"l\" r WHERE ST_Contains(m.\"g\", r.\"h\"))"}),
    [](const auto& i) { return std::string(i.param.name); });

// The inner SELECT is built by the same validator builder, so this test fixes just the wrapping:
// the failed rows keep their columns and gain the node id, the error code and the time of
// rejection. For qa.notnull the code is 'not_null'. The leading "; " shows that the view follows
// the check's own statement.
TEST(CheckReject, WrapsTheCheckRowsWithTheirCode) {
  const char* props = R"({"columns":["id"]})";
  auto stage = compile_with_inputs(node_of("q", "Q", props), "qa.notnull", kMain, {{"q", 1}, {"q__reject", 1}});
  ASSERT_TRUE(stage) << stage.error().display();
  auto rows = build_validator_sql(kMain, Json::parse(props), "qa.notnull", true);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_TRUE(stage->sql.ends_with("; CREATE OR REPLACE VIEW \"q__reject\" AS SELECT *, 'q' AS __node_id, 'not_null' AS "
                                   "__error_code, CURRENT_TIMESTAMP AS __rejected_at FROM (" + *rows + ")"))
      << stage->sql;
}

// A node with a reject output, run for real: every row lands in exactly one relation.
TEST(CheckReject, JoinRejectRunsWithItsJoin) {
  SKIP_WITHOUT_DUCKDB();
  testing_util::TempDir dir;
  auto stage = compile_with_inputs(node_of("j", "J", R"({"leftKey":"id","rightKey":"id"})"), "xf.join", kJoined,
                                   {{"j", 1}, {"j__reject", 1}});
  ASSERT_TRUE(stage) << stage.error().display();
  // The tables take the names m and l from kJoined, and they are created before the stage's SQL
  // reads them. Id 1 has a partner in l and id 2 has none, so the reject relation must hold the
  // single row (2, 'b').
  auto run = testing_util::run_duckdb_script(
      dir, "CREATE TABLE m AS SELECT * FROM (VALUES (1, 'a'), (2, 'b')) t(id, v);\n"
           "CREATE TABLE l AS SELECT * FROM (VALUES (1, 'x')) t(id, w);\n" +
               stage->sql + ";\nSELECT id, v FROM j__reject;\n");
  ASSERT_EQ(run.exit_code, 0) << run.err << "\n" << stage->sql;
  EXPECT_EQ(run.out, "[{\"id\":2,\"v\":\"b\"}]\n");
}

// A cap needs at least one usable price, either input or output. A price must be a number above
// zero: the text "0.15", -1 and 0 don't count. The cap itself must be a number too, so 0 is a cap
// and needs a price, while the text "5" is read as no cap and passes. A request limit needs no
// price, and xf.ai.pii passes with a cap alone.
TEST(AiBudget, CostCapNeedsAPrice) {
  struct Case { const char* id; const char* props; bool ok; };
  for (const auto& c : std::vector<Case>{
           {"xf.ai.llm", R"({"maxEstimatedCostUsd":5})", false},
           {"xf.ai.classify", R"({"maxEstimatedCostUsd":0})", false},
           {"xf.ai.embed", R"({"maxEstimatedCostUsd":5,"inputUsdPerMillionTokens":"0.15"})", false},
           {"xf.ai.llm", R"({"maxEstimatedCostUsd":5,"inputUsdPerMillionTokens":-1,"outputUsdPerMillionTokens":0})", false},
           {"xf.ai.llm", R"({"maxEstimatedCostUsd":5,"inputUsdPerMillionTokens":0.15})", true},
           {"xf.ai.embed", R"({"maxEstimatedCostUsd":5,"outputUsdPerMillionTokens":2})", true},
           {"xf.ai.llm", R"({"maxRequests":100})", true},
           {"xf.ai.llm", R"({"maxEstimatedCostUsd":"5"})", true},
           {"xf.ai.pii", R"({"maxEstimatedCostUsd":5})", true}}) {
    auto r = validate_ai_budget(c.id, Json::parse(c.props));
    EXPECT_EQ(r.has_value(), c.ok) << c.id << " " << c.props;
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::Config);
      // Compares the opening of the message, leaving the wording after it free to differ between
      // components.
      EXPECT_TRUE(r.error().message().starts_with("ai: a maximum estimated cost was set with no prices, so it could "
                                                  "never be reached and would never stop anything."));
    }
  }
}

// Control steps are compiled by their own compilers; the frame still names the stage.
TEST(ControlSteps, ReachTheirCompiler) {
  // A duration of 2 with no unit is read as seconds, so wait_ms is 2 * 1000 = 2000.
  auto stage = compile_with_inputs(node_of("pause", "Pause", R"({"duration":2})"), "ctl.wait", kMain);
  ASSERT_TRUE(stage) << stage.error().display();
  EXPECT_EQ(stage->node_id, "pause");
  EXPECT_EQ(stage->component_id, "ctl.wait");
  EXPECT_EQ(stage->label, "Pause");
  EXPECT_EQ(stage->limits.wait_ms, 2000u);
}

}  // namespace
}  // namespace sorbel
