#include "engine/sqltools/lineage.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/exec/engine_context.h"
#include "tests/exec/exec_test_support.h"
#include "tests/support/pipeline_fixtures.h"
#include "tests/support/test_files.h"

namespace sorbel {
namespace {

using testing_util::kDuckdb;
using testing_util::make_main_edge;
using testing_util::make_node;

using LineageRoots = std::vector<RootColumn>;
using LineageColumns = std::vector<std::pair<std::string, LineageRoots>>;

PipelineNode lineage_csv_source(const std::string& id) {
  return make_node(id, "src.csv", {{"path", "/nonexistent/" + id + ".csv"}});
}

// A SQL step as authors write it: its main input is the relation "input".
PipelineNode lineage_sql_step(const std::string& id, const std::string& sql, bool raw = false) {
  Json props = {{"sql", sql}};
  if (raw) props["rawSql"] = true;
  return make_node(id, "code.sql", props);
}

// `source` into `target`'s lookup input.
PipelineEdge lineage_lookup_edge(const std::string& source, const std::string& target) {
  PipelineEdge lookup = make_main_edge(source, target);
  lookup.targetHandle = "lookup";
  lookup.data = EdgeData{"lookup", std::nullopt, std::nullopt};
  return lookup;
}

// S -> T (SQL) -> out (sink)
PipelineDoc lineage_chain_doc(const std::string& sql) {
  PipelineDoc doc;
  doc.nodes.push_back(lineage_csv_source("S"));
  doc.nodes.push_back(lineage_sql_step("T", sql));
  doc.nodes.push_back(make_node("out", "snk.csv", {{"path", "/nonexistent/out.csv"}}));
  doc.edges.push_back(make_main_edge("S", "T"));
  doc.edges.push_back(make_main_edge("T", "out"));
  return doc;
}

class LineageDuckdb : public testing::Test {
 protected:
  EngineContext ctx_ = new_run_handle(kDuckdb);
};

TEST_F(LineageDuckdb, AliasExpressionAndPlainColumnTraceToTheSource) {
  auto lineage = column_lineage(ctx_, lineage_chain_doc("SELECT a AS x, b + 1, c FROM input"));
  ASSERT_TRUE(lineage.has_value()) << lineage.error().display();
  const LineageColumns expected = {{"x", {{"S", "a"}}}, {"col2", {{"S", "b"}}}, {"c", {{"S", "c"}}}};
  EXPECT_EQ(lineage->at("T"), expected);
  // The sink has no SQL of its own and one upstream: it inherits the list unchanged.
  EXPECT_EQ(lineage->at("out"), expected);
  EXPECT_FALSE(lineage->contains("S"));
}

TEST_F(LineageDuckdb, QualifiedReferencesFollowTheirUpstreamUnqualifiedOnesStop) {
  PipelineDoc doc;
  doc.nodes.push_back(lineage_csv_source("l"));
  doc.nodes.push_back(lineage_csv_source("r"));
  doc.nodes.push_back(
      lineage_sql_step("J", "SELECT l.a, r.b AS rb, l.a + r.a AS both_a, c FROM l JOIN r ON l.k = r.k", true));
  doc.edges.push_back(make_main_edge("l", "J"));
  doc.edges.push_back(lineage_lookup_edge("r", "J"));
  auto report = column_lineage_report(ctx_, doc);
  ASSERT_TRUE(report.has_value()) << report.error().display();
  // An unqualified column over two inputs is no root: it is said instead.
  const LineageColumns expected = {
      {"a", {{"l", "a"}}}, {"rb", {{"r", "b"}}}, {"both_a", {{"l", "a"}, {"r", "a"}}}, {"c", {}}};
  EXPECT_EQ(report->lineage.at("J"), expected);
  EXPECT_EQ(report->gaps, (std::vector<LineageGap>{{"J", "c", "the column could come from any of its inputs"}}));
}

TEST_F(LineageDuckdb, LiteralsQuotesSemicolonsAndChainsThroughSeveralSteps) {
  PipelineDoc doc = lineage_chain_doc("SELECT 'it''s' AS note, 42, a FROM input;;");
  doc.nodes.push_back(lineage_sql_step("U", "SELECT note, col2 AS answer, a + 1 AS a1 FROM input"));
  doc.edges.push_back(make_main_edge("T", "U"));
  auto lineage = column_lineage(ctx_, doc);
  ASSERT_TRUE(lineage.has_value()) << lineage.error().display();
  // Items the query makes up read nothing: they have no roots, here or further down.
  EXPECT_EQ(lineage->at("T"), (LineageColumns{{"note", {}}, {"col2", {}}, {"a", {{"S", "a"}}}}));
  EXPECT_EQ(lineage->at("U"), (LineageColumns{{"note", {}}, {"answer", {}}, {"a1", {{"S", "a"}}}}));
}

// Only what the SQL reads is a root: a made-up column has none, and a column a source with known
// columns does not have is no root but a gap, as is a node whose SQL says nothing readable.
TEST_F(LineageDuckdb, OnlyWhatTheSqlReadsIsARootAndTheRestIsSaid) {
  PipelineDoc doc;
  PipelineNode source = make_node("S", "src.csv", {{"path", "/nonexistent/S.csv"}});
  source.data.schema = std::vector<Column>{Column{"a"}, Column{"b"}};
  doc.nodes.push_back(std::move(source));
  doc.nodes.push_back(lineage_sql_step("T", "SELECT 1 AS z, a, nope FROM input"));
  doc.nodes.push_back(lineage_sql_step("bad", "SELEC a FROM input"));
  doc.edges.push_back(make_main_edge("S", "T"));
  doc.edges.push_back(make_main_edge("S", "bad"));
  auto report = column_lineage_report(ctx_, doc);
  ASSERT_TRUE(report.has_value()) << report.error().display();
  EXPECT_EQ(report->lineage.at("T"), (LineageColumns{{"z", {}}, {"a", {{"S", "a"}}}, {"nope", {}}}));
  EXPECT_EQ(report->gaps, (std::vector<LineageGap>{{"bad", "*", "bad: its columns cannot be told without running it"},
                                                   {"S", "nope", "S has no column nope"}}));
}

TEST_F(LineageDuckdb, StageDuckdbCannotReadLosesOnlyItsOwnLineage) {
  PipelineDoc doc;
  doc.nodes.push_back(lineage_csv_source("S"));
  doc.nodes.push_back(lineage_sql_step("bad", "SELEC a FROM input"));
  doc.nodes.push_back(make_node("after_bad", "snk.csv", {{"path", "/nonexistent/b.csv"}}));
  // Bytes that are not UTF-8 make DuckDB refuse a whole batch of texts, not just this one.
  doc.nodes.push_back(lineage_sql_step("bytes", "SELECT '\xff' AS junk, a FROM input"));
  doc.nodes.push_back(lineage_sql_step("good", "SELECT a AS k FROM input"));
  doc.edges.push_back(make_main_edge("S", "bad"));
  doc.edges.push_back(make_main_edge("bad", "after_bad"));
  doc.edges.push_back(make_main_edge("S", "bytes"));
  doc.edges.push_back(make_main_edge("S", "good"));
  auto lineage = column_lineage(ctx_, doc);
  ASSERT_TRUE(lineage.has_value()) << lineage.error().display();
  EXPECT_FALSE(lineage->contains("bad"));
  EXPECT_FALSE(lineage->contains("after_bad"));
  EXPECT_FALSE(lineage->contains("bytes"));
  EXPECT_EQ(lineage->at("good"), (LineageColumns{{"k", {{"S", "a"}}}}));
}

// A CSV source whose columns are declared, so that nothing is read.
PipelineNode lineage_declared_source(const std::string& id, const std::vector<std::string>& columns) {
  PipelineNode node = lineage_csv_source(id);
  node.data.schema.emplace();
  for (const std::string& c : columns) node.data.schema->push_back(Column{c});
  return node;
}

struct StarCase {
  const char* name;
  const char* sql;
  bool raw;                 // the SQL names the sources l and r itself
  LineageColumns expected;  // of node T; empty: T has no lineage
};

class LineageStars : public LineageDuckdb, public testing::WithParamInterface<StarCase> {};

// l(k, a, b) and r(k, c) -> T: a `*` stands for the columns of its relation, as DuckDB would
// give them, and is never a made-up column.
TEST_P(LineageStars, ExpandToTheColumnsOfTheirRelations) {
  PipelineDoc doc;
  doc.nodes.push_back(lineage_declared_source("l", {"k", "a", "b"}));
  doc.nodes.push_back(lineage_declared_source("r", {"k", "c"}));
  doc.nodes.push_back(lineage_sql_step("T", GetParam().sql, GetParam().raw));
  doc.edges.push_back(make_main_edge("l", "T"));
  if (GetParam().raw) doc.edges.push_back(lineage_lookup_edge("r", "T"));
  auto lineage = column_lineage(ctx_, doc);
  ASSERT_TRUE(lineage.has_value()) << lineage.error().display();
  if (GetParam().expected.empty())
    EXPECT_FALSE(lineage->contains("T"));
  else
    EXPECT_EQ(lineage->at("T"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineageStars,
    testing::Values(
        StarCase{"plain", "SELECT * FROM input", false, {{"k", {{"l", "k"}}}, {"a", {{"l", "a"}}}, {"b", {{"l", "b"}}}}},
        StarCase{"exclude_and_replace", "SELECT * EXCLUDE (b) REPLACE (a + k AS a), b AS bee FROM input", false,
                 {{"k", {{"l", "k"}}}, {"a", {{"l", "a"}, {"l", "k"}}}, {"bee", {{"l", "b"}}}}},
        StarCase{"both_sides_of_a_join", "SELECT * FROM l JOIN r USING (k)", true,
                 {{"k", {{"l", "k"}}}, {"a", {{"l", "a"}}}, {"b", {{"l", "b"}}}, {"c", {{"r", "c"}}}}},
        StarCase{"one_side", "SELECT r.*, l.a FROM l JOIN r ON l.k = r.k", true,
                 {{"k", {{"r", "k"}}}, {"c", {{"r", "c"}}}, {"a", {{"l", "a"}}}}},
        StarCase{"pattern_is_unknown", "SELECT COLUMNS('^[ab]$') FROM input", false, {}}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(LineageDuckdb, StarsReadTheSourceFileOrSayItCannotBeRead) {
  testing_support::ScratchDir dir;
  testing_support::write_file(dir / "in.csv", "id,amount\n1,10\n");
  PipelineDoc doc = lineage_chain_doc("SELECT * FROM input");
  doc.nodes[0].data.properties = JsonValue(Json{{"path", (dir / "in.csv").string()}});
  doc.nodes.push_back(lineage_sql_step("U", "SELECT *, amount * 2 AS twice FROM input"));
  doc.edges.push_back(make_main_edge("T", "U"));
  auto lineage = column_lineage(ctx_, doc);
  ASSERT_TRUE(lineage.has_value()) << lineage.error().display();
  EXPECT_EQ(lineage->at("U"),
            (LineageColumns{{"id", {{"S", "id"}}}, {"amount", {{"S", "amount"}}}, {"twice", {{"S", "amount"}}}}));

  doc.nodes[0].data.properties = JsonValue(Json{{"path", (dir / "missing.csv").string()}});
  auto unreadable = column_lineage(ctx_, doc);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind(), ErrorKind::Query);
  EXPECT_TRUE(unreadable.error().message().starts_with(
      "node 'S' (src.csv): the source could not be read, so the columns it passes on are unknown: "))
      << unreadable.error().message();
  // Named columns need no reading.
  auto named = column_lineage(ctx_, lineage_chain_doc("SELECT id FROM input"));
  ASSERT_TRUE(named.has_value()) << named.error().display();
  EXPECT_EQ(named->at("T"), (LineageColumns{{"id", {{"S", "id"}}}}));
}

// A source its own connector reads has no columns before it runs: a `*` over it gives its
// node no lineage.
TEST_F(LineageDuckdb, AStarOverASourceReadByItsConnectorGivesNoLineage) {
  PipelineDoc doc = lineage_chain_doc("SELECT * FROM input");
  doc.nodes[0] = make_node("S", "src.rest", {{"url", "http://127.0.0.1:9/items"}});
  auto lineage = column_lineage(ctx_, doc);
  ASSERT_TRUE(lineage.has_value()) << lineage.error().display();
  EXPECT_FALSE(lineage->contains("T"));
  EXPECT_FALSE(lineage->contains("out"));
}

TEST(Lineage, FailingPlanIsTheOnlyErrorAndMissingDuckdbGivesNoColumns) {
  EngineContext no_duckdb = new_run_handle("/nonexistent/duckdb");
  PipelineDoc broken = lineage_chain_doc("SELECT a FROM input");
  broken.nodes[1].data.properties = JsonValue(Json{{"sql", "   "}});
  auto failed = column_lineage(no_duckdb, broken);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("Custom SQL is empty"), std::string::npos)
      << failed.error().message();

  auto empty = column_lineage(no_duckdb, lineage_chain_doc("SELECT a FROM input"));
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  EXPECT_TRUE(empty->empty());
}

TEST(Lineage, QueryTextOfAStage) {
  struct Case {
    const char* sql;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"  select a from t ;; ", "select a from t"},
      {"WITH x AS (SELECT 1) SELECT * FROM x;", "WITH x AS (SELECT 1) SELECT * FROM x"},
      {"CREATE OR REPLACE VIEW v AS SELECT a FROM t;", "SELECT a FROM t"},
      {"CREATE TABLE v AS (SELECT a FROM t)", "(SELECT a FROM t)"},
      {"create view v AS with q as (select 1) select * from q", "with q as (select 1) select * from q"},
      // A lowercase "as" is not looked for.
      {"CREATE OR REPLACE VIEW v as SELECT a FROM t", std::nullopt},
      {"CREATE TABLE v AS VALUES (1)", std::nullopt},
      {"INSERT INTO t SELECT 1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(lineage_query_text(c.sql), c.text) << c.sql;
}

Json lineage_ref(std::vector<std::string> names) {
  return Json{{"class", "COLUMN_REF"}, {"type", "COLUMN_REF"}, {"alias", ""}, {"column_names", names}};
}

TEST(Lineage, SelectListOfATree) {
  Json fn = {{"type", "FUNCTION"}, {"alias", ""}, {"children", Json::array({lineage_ref({"a"}), lineage_ref({"a"}), lineage_ref({"t", "b"})})}};
  Json tree = {{"error", false},
               {"statements",
                Json::array({{{"node", {{"select_list", Json::array({fn, lineage_ref({"s", "t", "c"}),
                                                                     {{"type", "VALUE_CONSTANT"}}})}}}},
                             {{"node", {{"select_list", Json::array({lineage_ref({"z"})})}}}}})}};
  const std::vector<SelectColumn> expected = {
      {"col1", {{"a", std::nullopt}, {"b", "t"}}},
      {"c", {{"c", "t"}}},
      {"col3", {}},
  };
  EXPECT_EQ(select_columns_of_tree(tree), expected);

  Json failed = tree;
  failed["error"] = true;
  EXPECT_TRUE(select_columns_of_tree(failed).empty());
  EXPECT_TRUE(select_columns_of_tree(Json{{"error", false}, {"statements", Json::array()}}).empty());
  EXPECT_TRUE(select_columns_of_tree(Json{{"statements", Json::array({{{"node", {{"select_list", 3}}}}})}}).empty());
  // A reference whose names hold no text adds nothing.
  std::vector<ColumnRef> refs;
  collect_column_refs(Json{{"type", "COLUMN_REF"}, {"column_names", Json::array({1, nullptr})}}, refs);
  EXPECT_TRUE(refs.empty());
}

TEST(Lineage, ResolutionEndsCyclesAndKeepsRootsDistinct) {
  NodeDerivations d;
  d["S"] = {};
  // A and B feed each other (a cycle the plan would refuse, but resolution must still end).
  d["A"] = {{{"x", {{"y", std::nullopt}}}}, {"B"}};
  d["B"] = {{{"y", {{"x", std::nullopt}}}}, {"A"}};
  // Two items over one source column: the root once in each list.
  d["T"] = {{{"p", {{"v", std::nullopt}}}, {"q", {{"v", std::nullopt}, {"v", "S"}}}}, {"S"}};
  const std::vector<std::pair<std::string, std::string>> stages = {
      {"S", "src.csv"}, {"A", "code.sql"}, {"B", "code.sql"}, {"T", "code.sql"}};
  ColumnLineage result = assemble_column_lineage(stages, d);
  EXPECT_EQ(result.at("A"), (LineageColumns{{"x", {}}}));
  EXPECT_EQ(result.at("T"), (LineageColumns{{"p", {{"S", "v"}}}, {"q", {{"S", "v"}}}}));
}

}  // namespace
}  // namespace sorbel
