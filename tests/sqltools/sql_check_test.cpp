/*
 * Checks how the SQL checker answers for a node, from choosing a route to placing DuckDB errors in
 * the author's own text. The routing cases hand analyze_node_sql a context whose DuckDB path does
 * not exist, so a value coming back shows that the answer was found before the program was needed.
 * The fixture cases run the same two-node document against the real program, with the upstream
 * columns taken from a schema map instead of the CSV file. The remaining cases call the helpers
 * for hints, error text, positions, node text and column rows directly. Many expected messages are
 * compared in full, so a change of wording has to be made here too.
 */
#include "engine/sqltools/sql_check.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/exec/engine_context.h"
#include "tests/support/columns.h"
#include "tests/support/pipeline_fixtures.h"

namespace sorbel {
namespace {

using testing_util::col;
using testing_util::kDuckdb;
using testing_util::make_main_edge;
using testing_util::make_node;

// A SQL step over one CSV source "up". The author-SQL override carries the node's SQL into its
// stage verbatim, behind the input CTEs, which is what a SQL step compiles to.
PipelineDoc sql_step_doc(const std::string& sql, Json extra = Json::object()) {
  PipelineDoc doc;
  doc.nodes.push_back(make_node("up", "src.csv", {{"path", "/nonexistent/up.csv"}}));
  Json props = {{"sql", sql}, {"sqlOverride", sql}};
  // Keys in extra replace the defaults of the same name, so a case can add a setting such as
  // materialize without building its own document.
  props.update(extra);
  doc.nodes.push_back(make_node("n", "code.sql", props));
  doc.edges.push_back(make_main_edge("up", "n"));
  return doc;
}

// Both names are close to the misspelt "nam" used below, so DuckDB has two candidates to suggest.
// The integer column gives `naam + 1` a known result type.
const UpstreamSchemas kUp = {{"up", {col("name", ColumnType::String), col("naam", ColumnType::Int32)}}};

// ---- Routing without DuckDB ----

// The remote and has-no-SQL paths must not start DuckDB nor compile: the context points at a
// program that does not exist and the document holds a node that does not compile.
EngineContext no_duckdb_ctx() { return new_run_handle("/nonexistent/duckdb"); }

TEST(SqlCheckRouting, RemoteSourceGetsNoteAndHintsWithoutDuckdb) {
  PipelineDoc doc;
  doc.nodes.push_back(make_node("pg", "src.postgres", {{"sql", "delete from t; select 1"}}));
  doc.nodes.push_back(make_node("broken", "xf.nothing", Json::object()));
  // The broken node would make a compile of this document fail, so getting a value here shows that
  // a remote source is answered first. The empty schema map is enough for the same reason.
  auto a = analyze_node_sql(no_duckdb_ctx(), doc, "pg", {});
  ASSERT_TRUE(a.has_value()) << a.error().display();
  EXPECT_EQ(a->dialect, "remote");
  EXPECT_EQ(a->component, "src.postgres");
  EXPECT_FALSE(a->validated);
  EXPECT_EQ(a->note, "src.postgres sends its SQL to the remote system, so DuckDB cannot validate it. "
                     "Checking it here would say nothing true about that dialect.");
  // One text earns two hints: a second statement follows the semicolon, and the first word is a
  // write. The statement count is reported first, and the offending word appears in upper case
  // although the SQL has it in lower case.
  ASSERT_EQ(a->diagnostics.size(), 2u);
  EXPECT_TRUE(a->diagnostics[0].message.starts_with("more than one statement"));
  EXPECT_TRUE(a->diagnostics[1].message.starts_with("starts with DELETE, "));
}

TEST(SqlCheckRouting, SourceWithoutSqlHasNothingToCheck) {
  PipelineDoc doc;
  // SQL made of blanks counts as no SQL at all. The dialect is still reported as duckdb because
  // this source is not a remote one, and the answer is a note, not an error.
  doc.nodes.push_back(make_node("c", "src.csv", {{"sql", "   "}, {"path", "x.csv"}}));
  doc.nodes.push_back(make_node("broken", "xf.nothing", Json::object()));
  auto a = analyze_node_sql(no_duckdb_ctx(), doc, "c", {});
  ASSERT_TRUE(a.has_value()) << a.error().display();
  EXPECT_EQ(a->dialect, "duckdb");
  EXPECT_EQ(a->note, "src.csv has no SQL to check");
  EXPECT_TRUE(a->diagnostics.empty());
}

TEST(SqlCheckRouting, MissingNodeHasNoStage) {
  // The document itself compiles, so the failure comes from looking up an id that has no stage.
  // Unlike a node without SQL, an unknown node is an error and not a note.
  auto a = analyze_node_sql(no_duckdb_ctx(), sql_step_doc("SELECT 1"), "ghost", {});
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().kind(), ErrorKind::Config);
  EXPECT_EQ(a.error().message(), "no stage for node ghost");
}

TEST(SqlCheckRouting, CompileFailureIsReturnedUnchanged) {
  PipelineDoc doc = sql_step_doc("SELECT 1");
  // sql_step_doc already links up to n, so this edge back closes the loop and the plan cannot be
  // ordered.
  doc.edges.push_back(make_main_edge("n", "up"));  // a cycle
  auto a = analyze_node_sql(no_duckdb_ctx(), doc, "n", kUp);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().kind(), ErrorKind::Config);
}

// One set of extra node properties and the complete note they must lead to.
struct NoteCase {
  std::string name;
  Json extra;
  std::string note;
};

class SqlCheckNotes : public testing::TestWithParam<NoteCase> {};

TEST_P(SqlCheckNotes, StagesThatWouldHaveEffectsAreNotBound) {
  // The program is missing here as well. The same document without extra properties ends in an
  // error in SqlCheckDriver below, so a note with a value means the checker stopped before
  // starting DuckDB.
  auto a = analyze_node_sql(no_duckdb_ctx(), sql_step_doc("SELECT name FROM up", GetParam().extra), "n", kUp);
  ASSERT_TRUE(a.has_value()) << a.error().display();
  EXPECT_EQ(a->note, GetParam().note);
  EXPECT_FALSE(a->validated);
  EXPECT_TRUE(a->columns.empty());
}

const std::string kPlainViewNote =
    "node n does not compile to a plain view, so describing it would run something with effects. "
    "Only derived relations can be described this way.";

// Pure mode needs the JSON boolean true; the text "true" does not switch it on. That case also
// sets materialize to table, because otherwise the node would be a plain view, go on to the
// missing program and return an error in place of a note.
INSTANTIATE_TEST_SUITE_P(
    Cases, SqlCheckNotes,
    testing::Values(
        NoteCase{"pure_sql", {{"pureSql", true}},
                 "node n is a Pure SQL node: its statements run verbatim and may create, write or "
                 "PRAGMA, so binding it to find its columns would perform those effects. That is "
                 "what Pure SQL is for; it cannot also be checked without running."},
        NoteCase{"pure_sql_as_text_is_not_pure", {{"pureSql", "true"}, {"materialize", "table"}}, kPlainViewNote},
        NoteCase{"table", {{"materialize", "table"}}, kPlainViewNote}),
    [](const auto& i) { return i.param.name; });

TEST(SqlCheckRouting, SinkStageIsNotRun) {
  PipelineDoc doc = sql_step_doc("SELECT name FROM up");
  doc.nodes.push_back(make_node("out", "snk.csv", {{"path", "/nonexistent/out.csv"}}));
  doc.edges.push_back(make_main_edge("n", "out"));
  // The node asked about is the sink, not the SQL step feeding it, so the note is about the write
  // to out.csv and the step's own SQL plays no part.
  auto a = analyze_node_sql(no_duckdb_ctx(), doc, "out", kUp);
  ASSERT_TRUE(a.has_value()) << a.error().display();
  EXPECT_EQ(a->component, "snk.csv");
  EXPECT_EQ(a->note, "node out is a sink stage, which produces no relation to describe - and running "
                     "it to find out would perform its writes");
}

// ---- Binding in the real DuckDB program ----

class SqlCheckDuckdb : public testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no two cases share a handle.
  EngineContext ctx_ = new_run_handle(kDuckdb);
};

TEST_F(SqlCheckDuckdb, DescribesTheNodesColumns) {
  // The SQL ends in a semicolon, which must not break the larger script it is placed in. Int32
  // plus a small literal stays Int32, and the cast to DOUBLE comes back as Float64.
  auto a = analyze_node_sql(ctx_, sql_step_doc("SELECT name, naam + 1 AS next, 1.5::DOUBLE AS d FROM up;"), "n", kUp);
  ASSERT_TRUE(a.has_value()) << a.error().display();
  EXPECT_TRUE(a->validated);
  // The note is optional and stays empty when the SQL was really bound; it is the explanation for
  // a check that did not take place.
  EXPECT_FALSE(a->note);
  EXPECT_TRUE(a->diagnostics.empty());
  ASSERT_EQ(a->columns.size(), 3u);
  EXPECT_EQ(a->columns[0].name, "name");
  EXPECT_EQ(a->columns[0].type, ColumnType::String);
  EXPECT_EQ(a->columns[1].type, ColumnType::Int32);
  EXPECT_EQ(a->columns[2].type, ColumnType::Float64);
  EXPECT_TRUE(a->columns[0].nullable);
}

TEST_F(SqlCheckDuckdb, MissingColumnGivesCandidatesAndPositionInNodeSql) {
  auto a = analyze_node_sql(ctx_, sql_step_doc("SELECT nam FROM up"), "n", kUp);
  ASSERT_TRUE(a.has_value()) << a.error().display();
  // validated means that DuckDB looked at the SQL, not that it accepted it. A binding error is
  // therefore a value with diagnostics and no columns, while the error branch is kept for cases
  // such as a program that cannot be started.
  EXPECT_TRUE(a->validated);
  EXPECT_TRUE(a->columns.empty());
  ASSERT_FALSE(a->diagnostics.empty());
  const Diagnostic& d = a->diagnostics[0];
  EXPECT_EQ(d.kind, "schema");
  EXPECT_NE(d.message.find("\"nam\""), std::string::npos) << d.message;
  EXPECT_EQ(d.candidates, (std::vector<std::string>{"name", "naam"}));
  EXPECT_EQ(d.line, 1u);
  // Positions count from one and refer to the node's SQL, not to the script sent to DuckDB.
  // "SELECT " takes seven characters, so nam starts at column 8.
  EXPECT_EQ(d.column, 8u);
}

TEST_F(SqlCheckDuckdb, ErrorOnSecondLineOfNodeSql) {
  auto a = analyze_node_sql(ctx_, sql_step_doc("SELECT name,\nnam FROM up"), "n", kUp);
  ASSERT_TRUE(a.has_value()) << a.error().display();
  ASSERT_FALSE(a->diagnostics.empty());
  EXPECT_EQ(a->diagnostics[0].line, 2u);
  EXPECT_EQ(a->diagnostics[0].column, 1u);
}

TEST_F(SqlCheckDuckdb, SqlNameOfUpstreamNodeIsAlsoBound) {
  PipelineDoc doc = sql_step_doc("SELECT naam FROM orders");
  // The alias is padded with blanks that must be trimmed before it can serve as the relation name
  // orders. The schema map is still keyed by the node id "up", so the columns have to be found by
  // id and offered under the alias.
  doc.nodes[0].data.alias = "  orders ";
  auto a = analyze_node_sql(ctx_, doc, "n", kUp);
  ASSERT_TRUE(a.has_value()) << a.error().display();
  EXPECT_TRUE(a->diagnostics.empty()) << a->diagnostics[0].message;
  ASSERT_EQ(a->columns.size(), 1u);
  EXPECT_EQ(a->columns[0].name, "naam");
}

TEST_F(SqlCheckDuckdb, UpstreamWithoutColumnsCreatesNoViewAndFailsAsDiagnostics) {
  // With an empty column list there is nothing to build a view from, so DuckDB does not know "up".
  // That surfaces as a diagnostic naming the relation, and the call itself still succeeds.
  auto a = analyze_node_sql(ctx_, sql_step_doc("SELECT * FROM up"), "n", {{"up", {}}});
  ASSERT_TRUE(a.has_value()) << a.error().display();
  EXPECT_TRUE(a->validated);
  ASSERT_FALSE(a->diagnostics.empty());
  EXPECT_NE(a->diagnostics[0].message.find("up"), std::string::npos);
}

TEST_F(SqlCheckDuckdb, ColumnsComeFromTheLastResultSet) {
  // The second statement prints a result set of its own before DESCRIBE runs.
  auto a = analyze_node_sql(ctx_, sql_step_doc("SELECT 1 AS a; SELECT 2 AS b"), "n", kUp);
  ASSERT_TRUE(a.has_value()) << a.error().display();
  // Node n stands for the first statement, so its column is a. Reading the first result set
  // instead would pick up b from the second statement.
  ASSERT_EQ(a->columns.size(), 1u);
  EXPECT_EQ(a->columns[0].name, "a");
}

TEST(SqlCheckDriver, MissingProgramIsReturnedUnchanged) {
  // This is the plain case that has to be bound, so here the missing program matters and its error
  // reaches the caller as an error, not as a diagnostic about the SQL.
  auto a = analyze_node_sql(no_duckdb_ctx(), sql_step_doc("SELECT name FROM up"), "n", kUp);
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().kind(), ErrorKind::Config);
}

// ---- Static hints of remote SQL ----

struct HintCase {
  std::string name;
  std::string sql;
  // Expected messages in the order they are reported; an empty list means the SQL passes without a
  // remark.
  std::vector<std::string> hints;
};

class RemoteHints : public testing::TestWithParam<HintCase> {};

TEST_P(RemoteHints, Finds) {
  std::vector<std::string> got;
  for (const Diagnostic& d : remote_sql_hints(GetParam().sql)) {
    EXPECT_EQ(d.kind, "hint");
    // Hints describe the text as a whole, so neither a line nor a column may be set.
    EXPECT_FALSE(d.line || d.column);
    got.push_back(d.message);
  }
  // Comparing whole lists also catches an extra hint, a missing one and a changed order.
  EXPECT_EQ(got, GetParam().hints);
}

const std::string kMulti =
    "more than one statement: a source sends ONE query, wrapped as `SELECT * FROM (...)`, so "
    "anything after the first semicolon is a syntax error rather than a second step";
// The word is passed in upper case, as the message shows it whatever case the SQL used.
std::string starts_with_hint(const std::string& word) {
  return "starts with " + word +
         ", and a source position expects something that returns rows - Sorbel wraps it as "
         "`SELECT * FROM (...)`. If the remote system must be changed, that is a job for a step "
         "that is allowed to change it.";
}
std::string placeholder_hint(const std::string& name) {
  return "`${" + name + "}` was not substituted, so it would reach the remote system as those "
         "characters. Declare it as a parameter, or set it in the context.";
}

// Semicolons count when something other than blanks and semicolons follows them outside quotes, so
// a trailing `;;` is accepted. Parentheses are reported as a difference: `((1)` opens two and
// closes one, giving 1 unclosed. Quoted text hides semicolons, parentheses and placeholders. Of
// several placeholders the first is reported, and `${abc` without its brace is reported like a
// closed one.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteHints,
    testing::Values(
        HintCase{"quoted_semicolon", "SELECT 'a;b' AS x FROM t;;", {}},
        HintCase{"blank", "  ;; ", {}},
        HintCase{"two_statements", "SELECT 1; SELECT 2", {kMulti}},
        HintCase{"lower_case_delete", "delete from t", {starts_with_hint("DELETE")}},
        HintCase{"grant", "  GRANT ALL ON t TO u", {starts_with_hint("GRANT")}},
        HintCase{"select_into_is_fine", "SELECT * FROM inserts", {}},
        HintCase{"unclosed_paren", "SELECT ((1)", {"1 unclosed parenthesis/es"}},
        HintCase{"unmatched_closing", "SELECT 1))", {"2 unmatched closing parenthesis/es"}},
        HintCase{"paren_in_literal", "SELECT '(' AS p", {}},
        HintCase{"unclosed_single", "SELECT 'abc", {"an unclosed single quote"}},
        HintCase{"unclosed_double", "SELECT \"abc", {"an unclosed double quote"}},
        HintCase{"apostrophe_in_identifier", "SELECT \"it's\" FROM t", {}},
        HintCase{"doubled_quote", "SELECT 'it''s' FROM t", {}},
        HintCase{"placeholder", "SELECT * FROM t WHERE d = ${day}", {placeholder_hint("day")}},
        HintCase{"placeholder_in_literal", "SELECT * FROM t WHERE d = '${day}'", {}},
        HintCase{"first_placeholder_only", "SELECT ${a}, ${b}", {placeholder_hint("a")}},
        HintCase{"unterminated_placeholder", "SELECT ${abc", {placeholder_hint("abc")}}),
    [](const auto& i) { return i.param.name; });

// ---- DuckDB error text ----

TEST(DuckdbErrorDiagnostics, HeadersCandidatesAndPositions) {
  const std::string text =
      "Binder Error: Referenced column \"nam\" not found in FROM clause!\n"
      "Candidate bindings: \"name\", \"naam\", \"name\"\n"
      "\n"
      "LINE 12: SELECT nam FROM up\n"
      "                ^\r\n"
      "Catalog Error: Table with name x does not exist!\n"
      "Did you mean \"xs\"?\n"
      "LINE 3: ...very long statement shortened\n"
      "           ^";
  auto d = duckdb_error_diagnostics(text);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].message, "Referenced column \"nam\" not found in FROM clause!");
  EXPECT_EQ(d[0].candidates, (std::vector<std::string>{"name", "naam"}));
  EXPECT_EQ(d[0].line, 12u);
  EXPECT_EQ(d[0].column, 8u);
  EXPECT_EQ(d[1].candidates, (std::vector<std::string>{"xs"}));
  EXPECT_EQ(d[1].line, 3u);
  EXPECT_FALSE(d[1].column) << "a shortened snippet gives no column";
}

TEST(DuckdbErrorDiagnostics, TextWithoutHeaderIsOneDiagnostic) {
  // "3Error:" in the middle of a line resembles a header but is not one, so the whole text is kept
  // as the message, line break included.
  auto d = duckdb_error_diagnostics("segfault in 3Error: x\nsomething");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].message, "segfault in 3Error: x\nsomething");
  EXPECT_FALSE(d[0].line);
}

TEST(DuckdbErrorDiagnostics, HeaderWithEmptyMessageIsSkipped) {
  // The first header has nothing but blanks behind it and would give an empty message, so one
  // diagnostic remains. A parser error is reported under the kind "syntax".
  auto d = duckdb_error_diagnostics("Parser Error:   \nParser Error: syntax error at end of input");
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].kind, "syntax");
  EXPECT_EQ(d[0].message, "syntax error at end of input");
}

struct PlaceCase {
  std::string name;
  std::string message;
  // The position DuckDB gave, counted in the script; the next pair is the position expected in the
  // node's SQL. Empty values stand for no position.
  std::optional<std::uint32_t> line, column;
  std::optional<std::uint32_t> want_line, want_column;
};

class PlaceDiagnostics : public testing::TestWithParam<PlaceCase> {};

// Script: line 1 is a view, line 2 holds the node's SQL "SELECT a,\n  nam FROM up nam2" from
// its 15th byte on.
TEST_P(PlaceDiagnostics, MovesIntoNodeSql) {
  const std::string node_sql = "SELECT a,\n  nam FROM up";
  const std::string script = "CREATE VIEW v AS SELECT 1;\nCREATE X AS " + node_sql + ";\nDESCRIBE \"n\";";
  std::vector<Diagnostic> d{{"schema", GetParam().message, GetParam().line, GetParam().column, {}}};
  // The list is changed in place, which is why the checks below read the same vector.
  place_diagnostics(d, script, node_sql);
  EXPECT_EQ(d[0].line, GetParam().want_line);
  EXPECT_EQ(d[0].column, GetParam().want_column);
}

// Only the first line of the node's SQL is shifted: script 2:13 becomes 1:1, while 3:3 becomes 2:3
// with its column kept. A position in front of the node's SQL, or none, falls back to the quoted
// name in the message, and nam is found once at 2:3. The name a also occurs inside nam, so it has
// two places and no position is guessed.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlaceDiagnostics,
    testing::Values(
        PlaceCase{"inside_first_line", "x", 2, 13, 1, 1},
        PlaceCase{"first_byte_of_second_line", "x", 3, 1, 2, 1},
        PlaceCase{"inside_second_line", "x", 3, 3, 2, 3},
        PlaceCase{"before_node_sql_falls_back_to_name", "column \"nam\" missing", 2, 1, 2, 3},
        PlaceCase{"no_position_name_once", "column \"nam\" missing", std::nullopt, std::nullopt, 2, 3},
        PlaceCase{"name_absent", "column \"zzz\" missing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        PlaceCase{"name_twice", "column \"a\" missing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        PlaceCase{"line_past_script", "x", 40, 1, std::nullopt, std::nullopt}),
    [](const auto& i) { return i.param.name; });

TEST(PlaceDiagnosticsNoSql, PositionsAreDropped) {
  std::vector<Diagnostic> d{{"schema", "column \"a\"", 1, 1, {}}};
  // Without node SQL there is nothing to relate a position to. The old line and column are
  // removed, and the quoted name is not searched for in the script either.
  place_diagnostics(d, "SELECT a", std::nullopt);
  EXPECT_FALSE(d[0].line || d[0].column);
}

// ---- Small services ----

TEST(NodeSqlText, FirstNonBlankOfSqlThenQueryAsStored) {
  // The blank sql property is passed over in favour of query, whose own outer blanks are kept so
  // that positions still match the stored text.
  EXPECT_EQ(node_sql_text(make_node("a", "code.sql", {{"sql", " \n"}, {"query", " SELECT 1 "}})), " SELECT 1 ");
  // A number under sql is not text and is skipped just like a blank one. Properties that are not
  // an object, or a node with nothing set, give no text instead of failing.
  EXPECT_EQ(node_sql_text(make_node("a", "code.sql", {{"sql", 5}, {"query", "q"}})), "q");
  EXPECT_FALSE(node_sql_text(make_node("a", "code.sql", Json::array())));
  PipelineNode bare;
  EXPECT_FALSE(node_sql_text(bare));
}

TEST(DescribeRows, MapsTypesAndNullability) {
  std::vector<JsonValue> rows{
      Json{{"column_name", "a"}, {"column_type", "DECIMAL(18,3)"}, {"null", "NO"}},
      Json{{"column_name", "b"}, {"column_type", "timestamp with time zone"}},
      Json{{"column_name", "c"}},
      Json{{"column_type", "INTEGER"}},
      Json{{"column_name", "d"}, {"column_type", "STRUCT(a INTEGER)"}, {"null", "YES"}},
      Json{{"column_name", "e"}, {"column_type", "UHUGEINT"}},
      Json{{"column_name", "f"}, {"column_type", "HUGEINT"}},
      Json{{"column_name", "g"}, {"column_type", "UBIGINT"}},
      Json{{"column_name", "h"}, {"column_type", "BIGINT"}},
      Json{{"column_name", "i"}, {"column_type", "UUID"}}};
  auto cols = describe_rows_to_columns(rows);
  // Ten rows give nine columns because the row without a column_name is dropped. From there on the
  // results sit one place earlier than their rows: d is the fifth row but cols[3].
  ASSERT_EQ(cols.size(), 9u);
  EXPECT_EQ(cols[0].type, ColumnType::Decimal);
  EXPECT_FALSE(cols[0].nullable);
  // The type name is in lower case here, so matching must ignore case; the DECIMAL row above shows
  // that the arguments in parentheses are ignored too.
  EXPECT_EQ(cols[1].type, ColumnType::Timestamp);
  // A row without a type falls back to String, and one without a null entry counts as nullable.
  // Only the explicit "NO" above makes a column not nullable.
  EXPECT_EQ(cols[2].type, ColumnType::String);
  EXPECT_TRUE(cols[2].nullable);
  EXPECT_EQ(cols[3].type, ColumnType::Json);
  // int64 holds none of the largest values of the 128-bit and unsigned 64-bit integers.
  EXPECT_EQ(cols[4].type, ColumnType::Decimal);
  EXPECT_EQ(cols[5].type, ColumnType::Decimal);
  EXPECT_EQ(cols[6].type, ColumnType::Decimal);
  EXPECT_EQ(cols[7].type, ColumnType::Int64);
  EXPECT_EQ(cols[8].type, ColumnType::String);
}

}  // namespace
}  // namespace sorbel
