/*
 * Compiles one node at a time through compile_node_stage and checks the PlanStage that comes back:
 * its SQL text, native kind and settings, sink fields and limits, or the exact error. Nodes are
 * built from JSON text, and a map of reader counts, keyed by relation name, decides between view
 * and table and whether a reject relation is written. The CompiledRun tests go further: they join
 * the SQL of the stages and run it in DuckDB over a small CSV file. There a stage finds its input
 * by the id of the node before it, so ids, wiring and script order have to agree.
 */
#include "engine/plan/compilers/node_compiler.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/doc/catalog.h"
#include "engine/sqltools/component_availability.h"
#include "engine/readers/csv_options.h"
#include "tests/readers/duckdb_cli_util.h"

namespace sorbel {
namespace {

using Counts = std::map<std::string, std::uint64_t>;

// Takes the properties as JSON text. An empty string leaves them unset, which is a different state
// from an empty object. The component id is not stored in the node; callers hand it to compile
// separately.
PipelineNode make_node(std::string id, std::string label, const std::string& props,
                       std::optional<std::vector<Column>> schema = std::nullopt,
                       std::optional<std::string> alias = std::nullopt) {
  PipelineNode n;
  n.id = std::move(id);
  n.data.label = std::move(label);
  if (!props.empty()) n.data.properties = JsonValue(Json::parse(props));
  n.data.schema = std::move(schema);
  n.data.alias = std::move(alias);
  return n;
}

Column col(std::string name, ColumnType t, std::optional<std::string> format = std::nullopt) {
  Column c;
  c.name = std::move(name);
  c.type = t;
  c.format = std::move(format);
  return c;
}

// Defaults the arguments a test does not care about. The keys of counts are relation names, so a
// node's reject output is counted under its id plus "__reject", and leaving that key out means
// nobody reads it.
Result<PlanStage> compile(const PipelineNode& node, std::string_view id, const NodeInputs& inputs = {},
                          const Counts& counts = {}, const std::set<std::string>& feeders = {},
                          const std::vector<std::string>& upstream = {}) {
  return compile_node_stage(node, id, inputs, counts, feeders, upstream);
}

// Sets an environment variable for one test and puts the old state back.
class ScopedEnv {
 public:
  // The environment belongs to the whole process, so the change also reaches the code under test.
  // Objects for the same variable have to end in reverse order, which nested scopes guarantee.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string before setenv runs, because the pointer getenv returns may not survive
    // a change to the variable.
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    // A variable that was set to an empty text gets that text back, while one that did not exist
    // is removed; the optional keeps the two apart.
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Holds the caller's pointer without copying the text, so the name must outlive the object. The
  // callers pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The main port is fed by the relation "src". The SQL built from it selects from that name, which
// is why the run tests give their source node the id "src".
const NodeInputs kFromSrc{{"main", {"src"}}};

// One row of the settings table: the properties as JSON text, then the limits expected from them.
// The name becomes part of the test's name, so it must be unique and hold just letters, digits and
// underscores.
struct PrologueCase {
  const char* name;
  const char* props;
  std::uint32_t retry_attempts;
  std::uint64_t backoff;
  // Empty means that no memory limit applies, which is also what a configured 0 turns into.
  std::optional<std::uint32_t> memory;
  bool continue_on_failure;
};

class Prologue : public testing::TestWithParam<PrologueCase> {};

// A filter without a predicate compiles, so these cases can leave it out and vary just the common
// settings.
TEST_P(Prologue, ReadsCommonSettings) {
  const auto& c = GetParam();
  auto stage = compile(make_node("f", "Filter", c.props), "xf.filter", kFromSrc);
  ASSERT_TRUE(stage) << stage.error().display();
  EXPECT_EQ(stage->limits.retry_attempts, c.retry_attempts);
  EXPECT_EQ(stage->limits.retry_backoff_ms, c.backoff);
  EXPECT_EQ(stage->limits.memory_limit_mb, c.memory);
  EXPECT_EQ(stage->limits.continue_on_failure, c.continue_on_failure);
}

// Values that do not fit fall back instead of failing the node. Attempts count the first run, so 0
// gives 1; a number written as text is ignored; a backoff of -1 gives 0. 99999999999 is held at
// the 32-bit maximum, where plain truncation would give 1215752191. For continueOnFailure the text
// "TRUE" counts, but "yes" and the number 1 do not.
INSTANTIATE_TEST_SUITE_P(
    Cases, Prologue,
    testing::Values(PrologueCase{"no_properties", "", 1, 0, std::nullopt, false},
                    PrologueCase{"zero_retries", R"({"retryAttempts":0})", 1, 0, std::nullopt, false},
                    PrologueCase{"three_retries", R"({"retryAttempts":3,"retryBackoffMs":250})", 3, 250, std::nullopt, false},
                    PrologueCase{"retries_as_text", R"({"retryAttempts":"3","retryBackoffMs":-1})", 1, 0, std::nullopt, false},
                    PrologueCase{"huge_retries_saturate", R"({"retryAttempts":99999999999})", 4294967295u, 0, std::nullopt, false},
                    PrologueCase{"continue_text_true", R"({"continueOnFailure":"TRUE"})", 1, 0, std::nullopt, true},
                    PrologueCase{"continue_yes", R"({"continueOnFailure":"yes"})", 1, 0, std::nullopt, false},
                    PrologueCase{"continue_number", R"({"continueOnFailure":1})", 1, 0, std::nullopt, false},
                    PrologueCase{"memory_zero", R"({"memoryLimitMb":0})", 1, 0, std::nullopt, false},
                    PrologueCase{"memory_set", R"({"memoryLimitMb":512})", 1, 0, 512u, false}),
    [](const auto& i) { return std::string(i.param.name); });

// A view repeats its query for each reader, so with two readers the file would be parsed twice;
// the table parses it once. The count is looked up under the node's own id.
TEST(SqlPath, CsvSourceIsAViewUnlessReadTwice) {
  auto node = make_node("src", "Orders", R"({"path":"/data/o.csv"})");
  auto one = compile(node, "src.csv", {}, {{"src", 1}});
  ASSERT_TRUE(one) << one.error().display();
  EXPECT_TRUE(one->sql.starts_with("CREATE OR REPLACE VIEW \"src\" AS ")) << one->sql;
  EXPECT_NE(one->sql.find("read_csv_auto('/data/o.csv'"), std::string::npos) << one->sql;
  EXPECT_EQ(one->node_id, "src");
  EXPECT_EQ(one->component_id, "src.csv");
  EXPECT_EQ(one->label, "Orders");
  EXPECT_FALSE(one->native);
  EXPECT_FALSE(one->is_sink());
  EXPECT_FALSE(one->input_relation);
  EXPECT_FALSE(one->inline_candidate);  // no setup SQL
  EXPECT_EQ(one->cache_key, "");

  auto two = compile(node, "src.csv", {}, {{"src", 2}});
  ASSERT_TRUE(two);
  EXPECT_TRUE(two->sql.starts_with("CREATE OR REPLACE TABLE \"src\" AS ")) << two->sql;
}

// Shows which setting wins. An explicit "table" or "view" is obeyed over the forced-view variable,
// the reader count and retries. Forcing views beats a reader count of 2. Without forcing, retries
// or continueOnFailure give a table even for one reader: a view does no work until it is read, so
// a failure would appear in the reader and not in this node.
TEST(SqlPath, RelationKind) {
  struct Case { const char* props; std::uint64_t readers; const char* forced; const char* kind; };
  for (const auto& c : std::vector<Case>{
           {R"({"path":"a"})", 2, "1", "VIEW"},
           {R"({"path":"a"})", 2, " TRUE ", "VIEW"},
           {R"({"path":"a"})", 2, "yes", "TABLE"},
           {R"({"path":"a","materialize":"table"})", 1, "1", "TABLE"},
           {R"({"path":"a","retryAttempts":2})", 1, "0", "TABLE"},
           {R"({"path":"a","retryAttempts":2,"materialize":"view"})", 5, "0", "VIEW"},
           {R"({"path":"a","continueOnFailure":true})", 1, "0", "TABLE"},
           {R"({"path":"a","memoryLimitMb":100,"materialize":"memory"})", 1, "0", "TABLE"}}) {
    // Set on each pass, to "0" where no forcing is wanted, so that a value in the developer's
    // shell cannot change the result. " TRUE " counts as on, so spaces and case are ignored, but
    // "yes" does not.
    ScopedEnv env("SORBEL_FORCE_VIEWS", c.forced);
    auto stage = compile(make_node("src", "S", c.props), "src.csv", {}, {{"src", c.readers}});
    ASSERT_TRUE(stage) << stage.error().display();
    EXPECT_TRUE(stage->sql.starts_with(std::string("CREATE OR REPLACE ") + c.kind + " \"src\""))
        << c.props << " forced=" << c.forced << ": " << stage->sql;
  }
}

// The quote in the id "it's" exercises both kinds of quoting: it stays as it is inside a
// double-quoted relation name and is doubled in the text literal 'it''s'.
TEST(SqlPath, CsvRejectRelation) {
  std::vector<Column> schema{col("id", ColumnType::String), col("amount", ColumnType::Int32)};
  auto node = make_node("it's", "Orders", R"({"path":"/data/o.csv"})", schema);
  auto stage = compile(node, "src.csv", {}, {{"it's", 1}, {"it's__reject", 1}});
  ASSERT_TRUE(stage) << stage.error().display();
  // The inner query is taken from its own builder, so this test pins the wrapper around it: the
  // relation's name and kind and the three added columns.
  auto reject = build_csv_reject_sql(Json::parse(R"({"path":"/data/o.csv"})"), schema, false);
  ASSERT_TRUE(reject);
  std::string tail = "; CREATE OR REPLACE VIEW \"it's__reject\" AS SELECT *, 'it''s' AS __node_id, 'parse_error' AS "
                     "__error_code, CURRENT_TIMESTAMP AS __rejected_at FROM (" + *reject + ")";
  EXPECT_TRUE(stage->sql.ends_with(tail)) << stage->sql;
  // No reject readers: no reject statement.
  auto plain = compile(node, "src.csv", {}, {{"it's", 1}});
  EXPECT_EQ(plain->sql.find("__reject"), std::string::npos);
}

// The reject output has to test the same condition as the main output, or rows would be lost or
// appear twice. A blank or absent predicate becomes TRUE, which keeps all rows and leaves the
// reject relation empty.
TEST(SqlPath, FilterRejectRelation) {
  struct Case { const char* props; const char* condition; };
  for (const auto& c : std::vector<Case>{
           {R"({"predicate":" amount > 5 "})", "(amount > 5)"},
           {R"({"predicate":{"sql":"amount > 5"}})", "(amount > 5)"},
           {R"({"predicate":{"mode":"raw","rawSql":"amount > 6"}})", "(amount > 6)"},
           {R"({"predicate":"  "})", "TRUE"},
           {"{}", "TRUE"},
           // The main output falls back to filterSql, so the reject output must as well.
           {R"({"filterSql":"amount > 7"})", "(amount > 7)"}}) {
    // The reject relation picks its kind from its own count: 2 readers make it a table here, and
    // the single reader in the Python case below makes it a view.
    auto stage = compile(make_node("f", "Big", c.props), "xf.filter", kFromSrc, {{"f__reject", 2}});
    ASSERT_TRUE(stage) << stage.error().display();
    // COALESCE settles rows whose condition is NULL. With no amount, "amount > 5" is NULL,
    // COALESCE turns it into FALSE and NOT makes it TRUE, so the row is rejected. A bare NOT would
    // give NULL again and the row would be in neither relation.
    std::string tail = std::string("; CREATE OR REPLACE TABLE \"f__reject\" AS SELECT * FROM \"src\" WHERE NOT COALESCE((") +
                       c.condition + "), FALSE)";
    EXPECT_TRUE(stage->sql.ends_with(tail)) << c.props << ": " << stage->sql;
  }
  // A Python expression is translated for the reject output just as for the main output.
  auto python = compile(make_node("f", "Big", R"({"predicate":{"mode":"python","expr":" amount > 5 "}})"),
                        "xf.filter", kFromSrc, {{"f", 1}, {"f__reject", 1}});
  ASSERT_TRUE(python) << python.error().display();
  // The translation writes amount as a quoted identifier, whereas the SQL predicates above are
  // passed on as typed, apart from the outer spaces.
  EXPECT_TRUE(python->sql.ends_with(
      "; CREATE OR REPLACE VIEW \"f__reject\" AS SELECT * FROM \"src\" WHERE NOT COALESCE(((\"amount\" > 5)), FALSE)"))
      << python->sql;
}

// The alias is a second name for the finished relation, so its view has to come after the
// statement that creates "f".
TEST(SqlPath, AliasView) {
  auto stage = compile(make_node("f", "F", R"({"predicate":"true"})", std::nullopt, "Pretty"), "xf.filter", kFromSrc);
  ASSERT_TRUE(stage);
  EXPECT_TRUE(stage->sql.ends_with("; CREATE OR REPLACE VIEW \"Pretty\" AS SELECT * FROM \"f\"")) << stage->sql;
  EXPECT_EQ(stage->sql_alias, "Pretty");
  // DuckDB ignores case in identifiers, quoted ones too. A view "F" selecting from "f" would
  // therefore carry the name of its own source, so no alias is recorded and no view is written.
  auto same = compile(make_node("f", "F", R"({"predicate":"true"})", std::nullopt, "F"), "xf.filter", kFromSrc);
  EXPECT_EQ(same->sql_alias, std::nullopt);
  EXPECT_EQ(same->sql.find("CREATE OR REPLACE VIEW \"F\""), std::string::npos);
}

// The author's SQL uses the fixed name sorbel_src, which is rewritten to a name made from the node
// id, with characters that cannot stand in a bare identifier turned into underscores: "my-db 1"
// gives sorbel_src_my_db_1. Two attached sources in one script then do not collide.
TEST(SqlPath, AttachedSourceGetsItsOwnAliasAndIsDetached) {
  auto node = make_node("my-db 1", "Db",
                        R"({"database":"/d/x.db","sqlOverride":"SELECT * FROM sorbel_src.main.t"})");
  auto stage = compile(node, "src.duckdb", {}, {{"my-db 1", 1}});
  ASSERT_TRUE(stage) << stage.error().display();
  // A table despite the single reader: after the DETACH a view would refer to a database that is
  // no longer there.
  EXPECT_EQ(stage->sql,
            "ATTACH '/d/x.db' AS sorbel_src_my_db_1 (READ_ONLY); CREATE OR REPLACE TABLE \"my-db 1\" AS "
            "SELECT * FROM sorbel_src_my_db_1.main.t; DETACH sorbel_src_my_db_1;");
  EXPECT_TRUE(stage->inline_candidate);
  // Naming the node in the feeders set is enough to stop it from being an inline candidate; the
  // other arguments are the same as before.
  EXPECT_FALSE(compile(node, "src.duckdb", {}, {{"my-db 1", 1}}, {"my-db 1"})->inline_candidate);
}

TEST(SqlPath, DuckDbFileMaterialisation) {
  // A path of one space counts as not set.
  auto missing = compile(make_node("f", "F", R"({"predicate":"true","materialize":"duckdbfile","materializePath":" "})"),
                         "xf.filter", kFromSrc);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "config: xf.filter: a DuckDB file path (materializePath) is required for the 'DuckDB file "
            "(persistent)' materialize target");
  // The node's SQL still builds the table "f". The native step is given that relation's name and
  // the file path, so the name in its settings must match the one the SQL creates.
  auto ok = compile(make_node("f", "F", R"({"predicate":"true","materialize":"duckdbfile","materializePath":"/o/f.duckdb"})"),
                    "xf.filter", kFromSrc);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(ok->native);
  EXPECT_EQ(ok->native->kind, "run_duckdb_materialize_sink");
  EXPECT_EQ(ok->native->settings->at("relation"), "f");
  EXPECT_EQ(ok->native->settings->at("path"), "/o/f.duckdb");
  EXPECT_TRUE(ok->sql.starts_with("CREATE OR REPLACE TABLE \"f\" AS "));
  auto disk = compile(make_node("f", "F", R"({"predicate":"true","materialize":"disk"})"), "xf.filter", kFromSrc);
  ASSERT_TRUE(disk->native);
  EXPECT_EQ(disk->native->kind, "snapshot_attached_source");
}

// These messages start with the label, component id and node id, so a user with many nodes can
// find the one at fault. The bad option name is refused outright, not escaped.
TEST(SqlPath, ErrorsNameTheNode) {
  auto bad = compile(make_node("src", "Orders", R"({"path":"a.csv","readOptions":{"x); DROP TABLE t; --":"1"}})"),
                     "src.csv");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Config);
  EXPECT_EQ(bad.error().message(),
            "Orders (src.csv / src): readOptions: 'x); DROP TABLE t; --' is not a plain option name - use "
            "letters, digits and underscores only");
  // In the JSON the value is a text, but its content is a brace expression, and that is refused
  // too. The prefix shows src.tsv because it uses the id handed to compile.
  auto value = compile(make_node("src", "Orders", R"({"path":"a.csv","readOptions":{"types":"{'a': 'INT'}"}})"),
                       "src.tsv");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message(),
            "Orders (src.tsv / src): readOptions: the value of 'types' must be a number, true, false or a "
            "text (got {'a': 'INT'})");
  // Just the prefix is compared, so the rest of the wording for an unknown component may change
  // without breaking this test.
  auto unknown = compile(make_node("n1", "Thing", "{}"), "xf.nosuch", kFromSrc);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::Config);
  EXPECT_TRUE(unknown.error().message().starts_with("Thing (xf.nosuch / n1): ")) << unknown.error().message();
}

// A file source without a file is a configuration error of that node: an empty path handed to
// DuckDB reads every CSV file of the working folder.
TEST(SqlPath, AFileSourceWithoutAPathIsRefused) {
  struct Case {
    std::string_view component, props;
  };
  // Covers the ways a path can fail to be one: absent, blank, null, empty, and a number instead of
  // a text. They share one message.
  for (const Case& c : {Case{"src.csv", "{}"}, Case{"src.csv", R"({"path":"  "})"},
                        Case{"src.tsv", R"({"path":null})"}, Case{"src.parquet", R"({"path":""})"},
                        Case{"src.json", "{}"}, Case{"src.jsonl", R"({"path":7})"},
                        Case{"src.excel", "{}"}, Case{"src.spatial", "{}"},
                        Case{"src.gdb", "{}"}, Case{"src.iceberg", "{}"}, Case{"src.delta", "{}"}}) {
    auto stage = compile(make_node("src", "Orders", std::string(c.props)), c.component);
    ASSERT_FALSE(stage) << c.component << " " << c.props;
    EXPECT_EQ(stage.error().kind(), ErrorKind::Config);
    EXPECT_EQ(stage.error().message(), fmt::format("Orders ({} / src): path is not set: name the file "
                                                   "this source reads",
                                                   c.component));
  }
  // A table of a REST catalog has no path to set; the catalog, namespace and table name it.
  for (const char* catalog : {"rest", "REST"}) {
    // The text passes through fmt, so the JSON's own braces are doubled and the single pair is
    // where the catalog kind goes. Both spellings must work, so the kind is compared without
    // regard to case.
    auto rest = compile(make_node("src", "Orders", fmt::format(R"({{"catalog":"{}","catalogUri":"http://127.0.0.1:1",
        "warehouse":"w","namespace":"n","table":"t"}})", catalog)), "src.iceberg");
    EXPECT_TRUE(rest) << rest.error().display();
  }
  // The author's own SQL reads what it names.
  EXPECT_TRUE(compile(make_node("src", "Orders", R"({"sqlOverride":"SELECT 1 AS a"})"), "src.csv"));
  EXPECT_TRUE(compile(make_node("src", "Orders", R"({"path":"a.csv"})"), "src.csv"));
}

// What the capability matrix and `validate` say of a component the catalog offers
// (compiles_in_this_build) is what compiling it does: a component said to be missing from this build answers exactly the
// not-in-build refusal, and one said to be present never does.
TEST(Dispatch, WhatThisBuildCompilesIsWhatItsCompilerSays) {
  // Planned and preview components are skipped. The others are compiled with empty properties, so
  // many may fail for lack of a setting; such a failure still counts as present, because just the
  // exact refusal text marks a component as absent from the build.
  for (const CatalogComponentText& component : catalog_components()) {
    const std::string id(component.id);
    const ComponentAvailability availability = catalog_component_availability(id);
    if (availability == ComponentAvailability::Planned || availability == ComponentAvailability::Preview) continue;
    auto r = compile(make_node("n", "N", "{}"), id, kFromSrc);
    const bool refused_as_missing =
        !r && r.error().display() == "unsupported: " + id + " is not available in this build yet";
    EXPECT_EQ(refused_as_missing, !compiles_in_this_build(id)) << id << ": " << (r ? "compiled" : r.error().display());
  }
}

// Shell, git and external components compile to native stages without SQL; only an external
// component keeps its main input, and it may have none.
TEST(Dispatch, ShellGitAndExternalComponentsAreNativeStages) {
  auto shell = compile(make_node("sh", "Sh", R"({"command":"ls"})"), "code.shell", kFromSrc);
  ASSERT_TRUE(shell) << shell.error().display();
  // value() throws when the stage has no native part, so the test fails at this point instead of
  // reading an empty optional.
  EXPECT_EQ(shell->native.value().kind, "run_shell_transform");
  EXPECT_TRUE(shell->sql.empty());
  EXPECT_EQ(shell->input_relation, std::nullopt);

  auto git = compile(make_node("g", "G", R"({"repo":"/r"})"), "src.git");
  ASSERT_TRUE(git) << git.error().display();
  EXPECT_EQ(git->native.value().kind, "run_git_source");
  // The node sets no row limit, so this is the default.
  EXPECT_EQ(git->native.value().settings.get()["max_rows"], 1000);

  auto fed = compile(make_node("x", "X", R"({"a":1})"), "ext.acme.thing", kFromSrc);
  ASSERT_TRUE(fed) << fed.error().display();
  EXPECT_EQ(fed->native.value().kind, "run_plugin_component");
  EXPECT_EQ(fed->input_relation, "src");
  EXPECT_EQ(fed->native.value().settings.get()["upstream"], "src");
  auto alone = compile(make_node("x", "X", "{}"), "ext.acme.thing");
  ASSERT_TRUE(alone) << alone.error().display();
  EXPECT_EQ(alone->input_relation, std::nullopt);
  EXPECT_TRUE(alone->native.value().settings.get()["upstream"].is_null());
}

// Python needs an upstream relation and is refused without one. Both components leave the SQL
// empty, as the native step does the work.
TEST(Dispatch, PythonAndDbtCompileToTheirNativeStages) {
  auto no_up = compile(make_node("py", "Py", R"({"code":"def process(r): return r"})"), "code.python");
  ASSERT_FALSE(no_up);
  EXPECT_EQ(no_up.error().display(), "config: code.python: upstream input required");
  auto py = compile(make_node("py", "Py", R"({"code":"def process(r): return r"})"), "code.python", kFromSrc);
  ASSERT_TRUE(py) << py.error().display();
  ASSERT_TRUE(py->native);
  EXPECT_EQ(py->native->kind, "run_python_transform");
  EXPECT_EQ(py->sql, "");

  // With two wired ports the stage's input_relation is the one on "main", while the settings list
  // both relations, main first.
  const NodeInputs two{{"main", {"a"}}, {"main_2", {"b"}}};
  auto dbt = compile(make_node("d", "D", R"({"model":"SELECT 1"})"), "xf.dbt", two);
  ASSERT_TRUE(dbt) << dbt.error().display();
  ASSERT_TRUE(dbt->native);
  EXPECT_EQ(dbt->native->kind, "run_dbt_transform");
  EXPECT_EQ(dbt->input_relation, "a");
  EXPECT_EQ((*dbt->native->settings)["input_relations"], Json::parse(R"(["a","b"])"));
  EXPECT_EQ(dbt->sql, "");
  auto neither = compile(make_node("d", "D", "{}"), "xf.dbt", two);
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().display(),
            "config: xf.dbt: set either projectDir (an existing dbt project) or an inline model");
}

// The value is a piece of JSON pasted into the properties, so a text carries its own quotes and a
// bare true is a boolean.
struct DirectWriteCase { const char* value; bool expected; };

TEST(SinkPath, RecordsFileSinkFields) {
  // The spaces around the path are kept. The COPY statement, the sink's path and local_target must
  // all show the same text, or the run would look for a file other than the one DuckDB wrote.
  auto stage = compile(make_node("out", "Out", R"({"path":" /o/x.csv ","compression":"zstd","directWrite":true})"),
                       "snk.csv", kFromSrc);
  ASSERT_TRUE(stage) << stage.error().display();
  EXPECT_EQ(stage->sql, "COPY (SELECT * FROM \"src\") TO ' /o/x.csv ' (FORMAT CSV, HEADER true, DELIM ',', USE_TMP_FILE false)");
  EXPECT_EQ(stage->input_relation, "src");
  EXPECT_EQ(stage->sink.value().path, " /o/x.csv ");
  EXPECT_EQ(stage->sink.value().mode, std::nullopt);
  EXPECT_EQ(stage->sink.value().target, std::nullopt);
  // Written through a partial file the run makes; directWrite does not change that.
  EXPECT_EQ(stage->local_target, " /o/x.csv ");
  EXPECT_EQ(stage->sink.value().compression, "zstd");
  EXPECT_TRUE(stage->sink.value().direct_write);
  EXPECT_TRUE(stage->is_sink());
  EXPECT_FALSE(stage->native);

  // Where DuckDB writes the object itself (downloads allowed, so httpfs counts as present); the
  // engine's own layer, where it cannot, is object_store_compiler_test's.
  ScopedEnv downloads("SORBEL_EXTENSION_DOWNLOADS", "1");
  auto remote = compile(make_node("out", "Out", R"({"path":"s3://b/x.parquet","mode":"overwrite"})"), "snk.parquet", kFromSrc);
  ASSERT_TRUE(remote);
  // For a remote object the COPY writes to the name with the partial suffix, which is recorded as
  // the target, while path-based local handling is off: local_target stays empty.
  EXPECT_EQ(remote->sink.value().target, "s3://b/x.parquet.sorbel-partial");
  EXPECT_EQ(remote->sink.value().mode, "overwrite");
  EXPECT_EQ(remote->local_target, std::nullopt);
  EXPECT_NE(remote->sql.find("TO 's3://b/x.parquet.sorbel-partial'"), std::string::npos);

  // An empty path or mode is recorded as not set, and the sink still compiles. A file source with
  // an empty path is refused instead.
  auto empty = compile(make_node("out", "Out", R"({"path":"","mode":""})"), "snk.json", kFromSrc);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->sink.value().path, std::nullopt);
  EXPECT_EQ(empty->sink.value().mode, std::nullopt);
  // A mode that is no text is no mode the sink writes in.
  auto number = compile(make_node("out", "Out", R"({"path":"","mode":5})"), "snk.json", kFromSrc);
  ASSERT_FALSE(number);
  EXPECT_NE(number.error().message().find("mode 5 is not a mode snk.json writes in"), std::string::npos)
      << number.error().message();

  for (const auto& c : std::vector<DirectWriteCase>{{"\"TRUE\"", true}, {"\" true\"", false}, {"\"yes\"", false},
                                                    {"1", false}, {"true", true}, {"false", false}}) {
    // The text "TRUE" counts whatever its case, but spaces are not trimmed, so " true" is false.
    // The forced-view variable is more lenient and does trim.
    auto s = compile(make_node("out", "Out", std::string(R"({"path":"x.csv","directWrite":)") + c.value + "}"),
                     "snk.csv", kFromSrc);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->sink.value().direct_write, c.expected) << c.value;
  }
}

TEST(SinkPath, Errors) {
  // This node has two faults, no input and an append mode. The missing input is the one reported,
  // so that check comes first; the next case wires the input to reach the mode.
  auto missing = compile(make_node("out", "Write orders", R"({"path":"x.csv","mode":"append"})"), "snk.csv");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "config: Write orders (out) is missing its 'main' input");

  auto append = compile(make_node("out", "Out", R"({"path":"x.csv","mode":"append"})"), "snk.csv", kFromSrc);
  ASSERT_FALSE(append);
  EXPECT_EQ(append.error().display(),
            "unsupported: snk.csv: write mode 'append' is not implemented for a file sink - it writes with COPY, "
            "which always replaces the file. Running this would have REPLACED the existing data rather than "
            "adding to it. Remove the mode, or write to a database sink, which does implement it.");

  // An id of no catalog component is an unknown component, with the nearest one when it is close.
  auto unknown = compile(make_node("out", "Out", "{}"), "snk.nosuch", kFromSrc);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(),
            "config: Out (snk.nosuch / out): unknown component 'snk.nosuch': no component of the catalog has this id");
  auto misspelt = compile(make_node("out", "Out", "{}"), "snk.parqet", kFromSrc);
  ASSERT_FALSE(misspelt);
  EXPECT_EQ(misspelt.error().display(),
            "config: Out (snk.parqet / out): unknown component 'snk.parqet'. Did you mean 'snk.parquet'?");
}

// Keeps the order of the vector, so callers must add a stage after the ones whose relations it
// reads. The separator is added here because a stage's SQL need not end in a semicolon.
std::string script_of(const std::vector<PlanStage>& stages) {
  std::string script;
  for (const auto& s : stages) script += s.sql + ";\n";
  return script;
}

// src.csv with a declared schema and a wired reject port: every row lands in exactly one of
// the two relations.
TEST(CompiledRun, CsvSourceWithRejects) {
  SKIP_WITHOUT_DUCKDB();
  testing_util::TempDir dir;
  // Row 1 is valid, row 2 has a text as its amount, row 3 an impossible date and row 4 an empty
  // day. An empty field is a NULL and no parse error, so row 4 stays with the accepted rows.
  std::ofstream(dir.file("in.csv")) << "id,amount,day\n1,10,2024-02-01\n2,abc,2024-02-03\n3,,2024-13-40\n4,7,\n";
  std::vector<Column> schema{col("id", ColumnType::Int64), col("amount", ColumnType::Int32), col("day", ColumnType::Date)};
  // The path goes through Json's dump, which adds the quotes and escapes it for the surrounding
  // JSON text.
  auto stage = compile(make_node("src", "In", "{\"path\":" + Json(dir.file("in.csv")).dump() + "}", schema),
                       "src.csv", {}, {{"src", 1}, {"src__reject", 1}});
  ASSERT_TRUE(stage) << stage.error().display();
  auto run = testing_util::run_duckdb_script(
      dir, stage->sql + ";\nSELECT id, amount, day::VARCHAR AS day FROM src ORDER BY id;\n"
                        "SELECT id, amount, day, __node_id, __error_code FROM src__reject ORDER BY id;\n");
  ASSERT_EQ(run.exit_code, 0) << run.err << "\n" << stage->sql;
  // Accepted rows carry the declared types, while rejected ones keep the text of the file, so that
  // "abc" and "2024-13-40" can still be seen; the id 2 is therefore the text "2" there.
  EXPECT_EQ(run.out,
            "[{\"id\":1,\"amount\":10,\"day\":\"2024-02-01\"},\n{\"id\":4,\"amount\":7,\"day\":null}]\n"
            "[{\"id\":\"2\",\"amount\":\"abc\",\"day\":\"2024-02-03\",\"__node_id\":\"src\",\"__error_code\":\"parse_error\"},\n"
            "{\"id\":\"3\",\"amount\":null,\"day\":\"2024-13-40\",\"__node_id\":\"src\",\"__error_code\":\"parse_error\"}]\n");
}

// csv source -> Python-expression filter with its reject port read: every row lands in exactly
// one relation, and a row whose condition is NULL is rejected, as in SQL mode.
TEST(CompiledRun, PythonFilterWithRejects) {
  SKIP_WITHOUT_DUCKDB();
  testing_util::TempDir dir;
  // Against "amount > 5 and the name is not DEE": row 1 passes, row 2 fails on its amount of 3 and
  // row 4 on its name. Rows 3 and 5 each lack one of the two values.
  std::ofstream(dir.file("in.csv")) << "id,amount,name\n1,10,ann\n2,3,bob\n3,,cy\n4,8,dee\n5,9,\n";
  auto src = compile(make_node("src", "In", "{\"path\":" + Json(dir.file("in.csv")).dump() + "}"), "src.csv", {},
                     {{"src", 1}});
  ASSERT_TRUE(src) << src.error().display();
  auto filter = compile(
      make_node("big", "Big", R"({"predicate":{"mode":"python","expr":"amount > 5 and name.upper() != 'DEE'"}})"),
      "xf.filter", kFromSrc, {{"big", 1}, {"big__reject", 1}});
  ASSERT_TRUE(filter) << filter.error().display();
  // The source comes first because the filter's SQL selects from "src", which must exist when
  // DuckDB creates the filter's views.
  std::string script = src->sql + ";\n" + filter->sql + ";\n";
  auto run = testing_util::run_duckdb_script(
      dir, script + "SELECT id FROM big ORDER BY id;\n"
                    "SELECT id FROM big__reject ORDER BY id;\n");
  ASSERT_EQ(run.exit_code, 0) << run.err << "\n" << script;
  // Row 3 has no amount and row 5 no name: their conditions are NULL.
  EXPECT_EQ(run.out, "[{\"id\":1}]\n[{\"id\":2},\n{\"id\":3},\n{\"id\":4},\n{\"id\":5}]\n");
}

// csv source -> filter (with its reject port read) -> one file sink per format.
TEST(CompiledRun, SourceFilterSinks) {
  SKIP_WITHOUT_DUCKDB();
  testing_util::TempDir dir;
  std::ofstream(dir.file("in.csv")) << "id,amount\n1,10\n2,3\n3,8\n";
  std::vector<PlanStage> stages;
  auto src = compile(make_node("src", "In", "{\"path\":" + Json(dir.file("in.csv")).dump() + "}"), "src.csv", {},
                     {{"src", 1}});
  ASSERT_TRUE(src) << src.error().display();
  stages.push_back(*src);
  // The count of 5 stands for the five sinks below and makes "big" a table, so the filter is
  // evaluated once for them. Keep it in step with the list of sinks.
  auto filter = compile(make_node("big", "Big", R"({"predicate":"amount > 5"})"), "xf.filter", kFromSrc,
                        {{"big", 5}, {"big__reject", 1}});
  ASSERT_TRUE(filter) << filter.error().display();
  stages.push_back(*filter);
  // The text in read is the call that loads the written file again; its "{}" is replaced by hand
  // with the path.
  struct Out { const char* id; const char* file; const char* read; };
  const std::vector<Out> outs{{"snk.csv", "o.csv", "read_csv_auto('{}')"},
                              {"snk.tsv", "o.tsv", "read_csv_auto('{}', delim='\t')"},
                              {"snk.parquet", "o.parquet", "read_parquet('{}')"},
                              {"snk.json", "o.json", "read_json_auto('{}')"},
                              {"snk.jsonl", "o.jsonl", "read_json_auto('{}')"}};
  std::string checks;
  for (const auto& o : outs) {
    std::string path = dir.file(o.file);
    auto sink = compile(make_node(std::string("w_") + o.file, "W", "{\"path\":" + Json(path).dump() + "}"), o.id,
                        NodeInputs{{"main", {"big"}}});
    ASSERT_TRUE(sink) << o.id << ": " << sink.error().display();
    stages.push_back(*sink);
    std::string read = o.read;
    // Replaces the two characters of the placeholder. A read text without "{}" would make replace
    // throw, as find returns npos.
    read.replace(read.find("{}"), 2, path);
    checks += "SELECT id, amount FROM " + read + " ORDER BY id;\n";
  }
  // The checks run after all stages, so the files have been written by the time they are read
  // back.
  auto run = testing_util::run_duckdb_script(dir, script_of(stages) + checks + "SELECT id FROM big__reject;\n");
  ASSERT_EQ(run.exit_code, 0) << run.err << "\n" << script_of(stages);
  std::string rows = "[{\"id\":1,\"amount\":10},\n{\"id\":3,\"amount\":8}]\n";
  // The same two rows come back once per sink, in the order of the list, followed by the rejected
  // row: id 2, whose amount of 3 is not above 5. A further sink needs one more copy of rows here.
  EXPECT_EQ(run.out, rows + rows + rows + rows + rows + "[{\"id\":2}]\n");
}

}  // namespace
}  // namespace sorbel
