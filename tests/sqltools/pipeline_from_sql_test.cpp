/*
 * Checks how one SELECT is turned into a pipeline document of source nodes, step nodes and edges.
 * Most cases go through from_sql, which runs pipeline_from_sql against a real DuckDB program and
 * returns the document as JSON, to be compared with nodes and edges built by the small helpers
 * below. DuckDB words the SQL of the steps, so without_step_sql masks it before whole documents
 * are compared, while one case runs the steps as views and compares their rows with those of the
 * query. The last case hands split_sql_query a tree built by hand and needs no DuckDB.
 */
#include "engine/sqltools/pipeline_from_sql.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/doc/doc_reader.h"
#include "engine/base/sql/text.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {
namespace {

// Every case runs the real DuckDB program: the steps are DuckDB's own reading of the query.
EngineContext duckdb_ctx() { return new_run_handle(SORBEL_BIN_DIR "/duckdb"); }

// A failed conversion is recorded as a test failure and gives an empty object, so the caller
// carries on and kept stays untouched. googletest evaluates the text after << only when the check
// fails, so error() is not called on a result that holds a value.
Json from_sql(std::string_view sql, std::optional<std::string>* kept = nullptr) {
  auto result = pipeline_from_sql(duckdb_ctx(), sql);
  EXPECT_TRUE(result.has_value()) << result.error().display();
  if (!result) return Json::object();
  if (kept) *kept = result->keptWhole;
  return result->pipeline.get();
}

// The document with every step's SQL replaced by "<sql>" (after checking that there is one),
// so that the layout can be compared whole.
Json without_step_sql(Json doc) {
  // doc is a copy, so the caller's document keeps its real SQL and can still be printed or
  // searched.
  for (auto& node : doc["nodes"]) {
    auto& props = node["data"]["properties"];
    // Source nodes carry a tableName and no sql, so they stay as they are and are compared in
    // full.
    if (!props.contains("sql")) continue;
    EXPECT_FALSE(props["sql"].get<std::string>().empty());
    props["sql"] = "<sql>";
  }
  return doc;
}

// The id is passed apart from the name because only the id is sanitised: label, alias and
// tableName must hold the table's name as the query wrote it.
Json source_node(const std::string& id, const std::string& name, int x, int y) {
  return Json{{"id", id},
              {"type", "source"},
              {"position", {{"x", x}, {"y", y}}},
              {"data",
               {{"label", name + " (set the source)"},
                {"componentId", "src.duckdb"},
                {"alias", name},
                {"properties", {{"tableName", name}}}}}};
}

Json step_node(const std::string& id, const std::string& label, int x, int y,
               std::optional<std::string> alias) {
  Json data = {{"label", label},
               {"componentId", "code.sql"},
               {"properties", {{"sql", "<sql>"}, {"rawSql", true}}}};
  // Without an alias the key is left out, not set to null. JSON equality tells the two apart, so a
  // result node that carried "alias": null would not match.
  if (alias) data["alias"] = *alias;
  return Json{
      {"id", id}, {"type", "transform"}, {"position", {{"x", x}, {"y", y}}}, {"data", data}};
}

// The id is built from both ends: src_t to step_a gives "e_src_t_step_a". Both handles are "main"
// whatever the connection is; only connectionType tells a node's main input from its further ones,
// which are "on-component-ok".
Json edge(const std::string& source, const std::string& target, const std::string& connection) {
  return Json{{"id", "e_" + source + "_" + target},
              {"source", source},
              {"target", target},
              {"sourceHandle", "main"},
              {"targetHandle", "main"},
              {"type", "sorbel"},
              {"data", {{"connectionType", connection}}}};
}

// Keeps the order of the list, so comparing the result checks the order of the nodes as well as
// their presence.
std::vector<std::string> ids(const Json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item["id"].get<std::string>());
  return out;
}

TEST(PipelineFromSql, JoinOfTwoTablesPlacesSourcesAndResult) {
  Json doc = from_sql("SELECT o.id, c.name FROM orders o JOIN customers c ON o.cust = c.id");
  // Sources come in name order, customers before orders, although the query names orders first.
  // The first one takes the main edge. Levels are 300 apart in x and nodes of one level 160 apart
  // in y, so the sources sit at (60, 60) and (60, 220) and the result at x = 360.
  Json expected = {
      {"nodes",
       {source_node("src_customers", "customers", 60, 60),
        source_node("src_orders", "orders", 60, 220),
        step_node("result", "Result", 360, 60, std::nullopt)}},
      {"edges",
       {edge("src_customers", "result", "main"), edge("src_orders", "result", "on-component-ok")}}};
  EXPECT_EQ(without_step_sql(doc), expected) << doc.dump(2);
  // Nothing but the two lists is written.
  EXPECT_EQ(doc.size(), 2u);
  // The result reads as a pipeline document's nodes and edges.
  auto read = pipeline_doc_from_value(doc);
  // This has to be an ASSERT: the lines after it dereference read, which is only valid when it
  // holds a document.
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->nodes.size(), 3u);
  EXPECT_EQ(read->edges.size(), 2u);
}

TEST(PipelineFromSql, CteChainGetsOneLevelPerStep) {
  Json doc = from_sql(
      "WITH a AS (SELECT * FROM t WHERE v > 1), b AS (SELECT v * 2 AS w FROM a) "
      "SELECT sum(w) AS total FROM b");
  // Each step stands one level to the right of its input: t at level 0, a at 1, b at 2 and the
  // result at 3, which gives x = 60 + 3 * 300 = 960.
  Json expected = {{"nodes",
                    {source_node("src_t", "t", 60, 60), step_node("step_a", "a", 360, 60, "a"),
                     step_node("step_b", "b", 660, 60, "b"),
                     step_node("result", "Result", 960, 60, std::nullopt)}},
                   {"edges",
                    {edge("src_t", "step_a", "main"), edge("step_a", "step_b", "main"),
                     edge("step_b", "result", "main")}}};
  EXPECT_EQ(without_step_sql(doc), expected) << doc.dump(2);
}

TEST(PipelineFromSql, StepsRunAsViewsGiveTheQuerysRows) {
  // The query packs in what could go wrong when steps are written back as SQL: a table name that
  // needs quotes, a doubled quote inside a text, an alias that differs from the step's name, and a
  // step (big) that two later ones read.
  const std::string query =
      "WITH big AS (SELECT id, amount FROM sales WHERE amount > 10), "
      "named AS (SELECT b.id, b.amount, c.name FROM big b JOIN \"cust-list\" c ON c.id = b.id), "
      "tagged AS (SELECT *, 'it''s' AS note FROM named) "
      "SELECT name, sum(t.amount) AS total, min(note) AS note FROM tagged t JOIN big USING (id) "
      "GROUP BY name ORDER BY name";
  Json doc = from_sql(query);
  const std::string tables =
      "CREATE TABLE sales AS SELECT * FROM (VALUES (1, 5), (1, 20), (2, 30), (3, 40)) s(id, "
      "amount);"
      "CREATE TABLE \"cust-list\" AS SELECT * FROM (VALUES (1, 'ann'), (2, 'bob')) c(id, name);";
  // The tables are created in the same script as the views, since both runs are given no database
  // file and neither can rely on tables made by the other.
  std::string chain = tables;
  for (const auto& node : doc["nodes"]) {
    // Source nodes have no SQL to run; the tables they stand for were created above.
    if (node["type"] != "transform") continue;
    // Named steps become views under their alias. The last step has none, so its node id "result"
    // is used, which is the name the closing SELECT reads. DuckDB resolves a view's tables when
    // the view is created, so the nodes must also be listed with inputs before their readers.
    std::string relation = node["data"].value("alias", node["id"].get<std::string>());
    chain += "CREATE VIEW " + quote_ident(relation) + " AS " +
             node["data"]["properties"]["sql"].get<std::string>() + ";";
  }
  chain += "SELECT * FROM result;";
  auto ctx = duckdb_ctx();
  auto by_steps = duckdb_query_json_rows(ctx, std::nullopt, chain);
  auto direct = duckdb_query_json_rows(ctx, std::nullopt, tables + query + ";");
  ASSERT_TRUE(by_steps.has_value()) << by_steps.error().display();
  ASSERT_TRUE(direct.has_value()) << direct.error().display();
  // Fixing the count keeps two empty answers from passing as equal. Sale (1, 5) is filtered out
  // and id 3 has no customer, which leaves ann with 20 and bob with 30.
  ASSERT_EQ(by_steps->size(), 2u);
  EXPECT_EQ(*by_steps, *direct);
}

TEST(PipelineFromSql, MainEdgeComesFromTheStepDefinedLast) {
  Json doc = from_sql(
      "WITH late AS (SELECT 1 AS k), early AS (SELECT 1 AS k) "
      "SELECT * FROM early JOIN late USING (k)");
  // "late" is defined first: "early", defined after it, feeds the result's main input.
  Json expected_edges = {edge("step_early", "result", "main"),
                         edge("step_late", "result", "on-component-ok")};
  // JSON arrays are compared by position, so the main edge must also be listed first.
  EXPECT_EQ(doc["edges"], expected_edges) << doc.dump(2);
  // Steps without inputs sit at level 1, one under the other.
  EXPECT_EQ(doc["nodes"][0]["position"], (Json{{"x", 360}, {"y", 60}}));
  EXPECT_EQ(doc["nodes"][1]["position"], (Json{{"x", 360}, {"y", 220}}));
  // The result reads two steps of level 1 and so stands at level 2, x = 60 + 2 * 300.
  EXPECT_EQ(doc["nodes"][2]["position"], (Json{{"x", 660}, {"y", 60}}));
}

// table is the text expected in label, alias and tableName, node_id the sanitised id. name becomes
// the suffix of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct NameCase {
  std::string name;
  std::string sql;
  std::string table;
  std::string node_id;
};

class FromSqlTableNames : public testing::TestWithParam<NameCase> {};

TEST_P(FromSqlTableNames, IdIsSanitisedAndTextKept) {
  Json doc = from_sql(GetParam().sql);
  ASSERT_EQ(doc["nodes"].size(), 2u) << doc.dump(2);
  // With one table in the query, the source comes first and the result second.
  EXPECT_EQ(doc["nodes"][0], source_node(GetParam().node_id, GetParam().table, 60, 60));
  EXPECT_EQ(doc["edges"][0]["source"], GetParam().node_id);
}

// A dot, a dash and the two bytes of the accented letter each end up as one underscore in the id,
// and letter case is kept. A schema in front of the table is dropped, so main.items gives "items".
// The quoted "sales.2024" is one name with a dot in it, not schema and table.
INSTANTIATE_TEST_SUITE_P(
    Cases, FromSqlTableNames,
    testing::Values(NameCase{"dot", "SELECT * FROM \"sales.2024\"", "sales.2024", "src_sales_2024"},
                    NameCase{"dash", "SELECT * FROM \"my-Table\"", "my-Table", "src_my_Table"},
                    NameCase{"non_ascii", "SELECT * FROM \"caf\xC3\xA9s\"", "caf\xC3\xA9s",
                             "src_caf_s"},
                    NameCase{"schema_qualified", "SELECT * FROM main.items", "items", "src_items"}),
    [](const auto& i) { return i.param.name; });

struct NoSourceCase {
  std::string name;
  std::string sql;
};

class FromSqlFileReads : public testing::TestWithParam<NoSourceCase> {};

// What DuckDB reads as a file or a function stays inside the result's SQL: there is no table for
// the user to connect, so the result stands alone.
TEST_P(FromSqlFileReads, CreateNoSourceNodeOrEdge) {
  Json doc = from_sql(GetParam().sql);
  EXPECT_EQ(ids(doc["nodes"]), std::vector<std::string>{"result"}) << doc.dump(2);
  EXPECT_TRUE(doc["edges"].empty());
}

// A path separator or a data file's ending marks the quoted name as a file, and "orders.PARQUET"
// shows that letter case does not matter. The last case has a WITH inside a subquery: z is neither
// a table nor a step of its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, FromSqlFileReads,
    testing::Values(NoSourceCase{"relative_path", "SELECT * FROM 'data/orders'"},
                    NoSourceCase{"windows_path", "SELECT * FROM 'C:\\data\\orders'"},
                    NoSourceCase{"url", "SELECT * FROM 'https://example.com/x'"},
                    NoSourceCase{"parquet_upper_case", "SELECT * FROM 'orders.PARQUET'"},
                    NoSourceCase{"jsonl", "SELECT * FROM 'events.jsonl'"},
                    NoSourceCase{"table_function", "SELECT * FROM read_csv('orders.csv')"},
                    NoSourceCase{"no_table", "SELECT 42 AS answer"},
                    NoSourceCase{"cte_inside_subquery",
                                 "SELECT * FROM (WITH z AS (SELECT 1 AS v) SELECT * FROM z) s"}),
    [](const auto& i) { return i.param.name; });

TEST(PipelineFromSql, NestedWithNamesAreNotSourcesButTheirTablesAre) {
  Json doc = from_sql(
      "SELECT * FROM (WITH z AS (SELECT * FROM inner_t) SELECT * FROM z) s "
      "JOIN outer_t USING (id)");
  // Only the outermost WITH is split into steps, so z gets no node, yet the table read inside it
  // is still found and listed with the outer one.
  EXPECT_EQ(ids(doc["nodes"]), (std::vector<std::string>{"src_inner_t", "src_outer_t", "result"}));
}

TEST(PipelineFromSql, RecursiveQueryIsKeptWhole) {
  std::optional<std::string> kept;
  Json doc = from_sql(
      "WITH RECURSIVE walk(id) AS (SELECT id FROM roots UNION ALL "
      "SELECT e.dst FROM edges_t e JOIN walk w ON e.src = w.id) SELECT * FROM walk",
      &kept);
  const std::string reason = "it uses WITH RECURSIVE, which cannot be split into steps";
  // Comparing the optional with a string also fails when it is empty, so this checks that a reason
  // was given at all.
  EXPECT_EQ(kept, reason);
  // walk stands in two FROM clauses but is defined by the query itself, so only the two real
  // tables become sources.
  EXPECT_EQ(ids(doc["nodes"]), (std::vector<std::string>{"src_edges_t", "src_roots", "result"}));
  const Json& result = doc["nodes"][2];
  EXPECT_EQ(result["data"]["subtitle"], "Kept as one step: " + reason);
  EXPECT_FALSE(result["data"].contains("alias"));
  // The WITH list must stay in the result's SQL here; without it, walk would name nothing when the
  // step runs.
  EXPECT_NE(result["data"]["properties"]["sql"].get<std::string>().find("RECURSIVE"),
            std::string::npos);
  Json expected_edges = {edge("src_edges_t", "result", "main"),
                         edge("src_roots", "result", "on-component-ok")};
  EXPECT_EQ(doc["edges"], expected_edges);
}

TEST(PipelineFromSql, ExpressionsDeeperThanTheDocumentNestingLimitAreRead) {
  // Addition groups to the left, as in ((v + v) + v) + v, so 150 additions give an expression tree
  // at least 150 levels deep.
  std::string sql = "SELECT v";
  for (int i = 0; i < 150; ++i) sql += " + v";
  sql += " AS total FROM t";
  Json doc = from_sql(sql);
  EXPECT_EQ(ids(doc["nodes"]), (std::vector<std::string>{"src_t", "result"}));
}

struct ErrorCase {
  std::string name;
  std::string sql;
  std::string message_prefix;
};

class FromSqlErrors : public testing::TestWithParam<ErrorCase> {};

// Only the start of the message is compared, because what follows can be DuckDB's own wording.
TEST_P(FromSqlErrors, FailsWithQueryError) {
  auto result = pipeline_from_sql(duckdb_ctx(), GetParam().sql);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Query);
  EXPECT_TRUE(result.error().message().starts_with(GetParam().message_prefix))
      << result.error().message();
}

// Empty text and a lone comment are counted as 0 statements and do not end up as syntax errors, so
// the user is told to paste a query.
INSTANTIATE_TEST_SUITE_P(
    Cases, FromSqlErrors,
    testing::Values(
        ErrorCase{"two_statements", "SELECT 1; SELECT 2",
                  "paste one SELECT; this has 2 statements"},
        ErrorCase{"empty", "", "paste one SELECT; this has 0 statements"},
        ErrorCase{"only_comment", "-- nothing here", "paste one SELECT; this has 0 statements"},
        ErrorCase{"syntax_error", "SELEC 1 FROM t",
                  "the SQL could not be read: syntax error at or near \"SELEC\""},
        ErrorCase{"not_a_select", "CREATE TABLE x (a INTEGER)", "the SQL could not be read: "},
        // The query travels as a string literal: a quote in it cannot end the literal early.
        ErrorCase{"quote_injection", "x') AS ast; SELECT 1 --", "the SQL could not be read: "}),
    [](const auto& i) { return i.param.name; });

TEST(PipelineFromSql, MissingDuckdbProgramIsReportedUnchanged) {
  auto ctx = new_run_handle("/nonexistent/duckdb");
  // The driver's own error for the same missing program is the expected value. pipeline_from_sql
  // must hand it on as it is, without the "could not be read" prefix that would blame the user's
  // SQL.
  auto expected = duckdb_query_json_rows(ctx, std::nullopt, "SELECT 1");
  ASSERT_FALSE(expected.has_value());
  auto result = pipeline_from_sql(ctx, "SELECT 1");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), expected.error());
}

// ----- splitting without DuckDB: what the walk reads from a tree -----

Json base_table(const std::string& name) {
  return Json{{"type", "BASE_TABLE"}, {"table_name", name}};
}

TEST(SplitSqlQuery, CteEntriesWithoutNameOrNodeGiveNoStep) {
  // Three WITH entries, one of them usable: the second has a number as its key and the third has
  // no query. Both are passed over without an error.
  Json query = {
      {"type", "SELECT_NODE"},
      {"cte_map",
       {{"map",
         {{{"key", "a"}, {"value", {{"query", {{"node", {{"from_table", base_table("t")}}}}}}}},
          {{"key", 5}, {"value", {{"query", {{"node", Json::object()}}}}}},
          {{"key", "no_node"}, {"value", Json::object()}}}}}},
      {"from_table", base_table("a")}};
  FromSqlPlan plan = split_sql_query(query);
  // Two steps are left: "a" and the final one, which is the query itself and has no name.
  ASSERT_EQ(plan.steps.size(), 2u);
  EXPECT_EQ(plan.steps[0].name, "a");
  EXPECT_EQ(plan.steps[0].dependencies, (std::set<std::string>{"t"}));
  EXPECT_FALSE(plan.steps[1].name.has_value());
  EXPECT_EQ(plan.steps[1].dependencies, (std::set<std::string>{"a"}));
  // The final step no longer carries the WITH list that became steps.
  EXPECT_TRUE(plan.steps[1].node->at("cte_map").at("map").empty());
  // The final step reads "a", which is a step, so only t counts as a source.
  EXPECT_EQ(plan.sources, (std::set<std::string>{"t"}));
  EXPECT_FALSE(plan.keptWhole.has_value());
}

}  // namespace
}  // namespace sorbel
