// Runs the relational builders' SQL through the real duckdb program on small inputs: the texts
// must be queries DuckDB accepts, and they must compute what the components promise.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/builders/node_sql.h"
#include "tests/support/duckdb_rows.h"

namespace sorbel {
namespace {

using testing_util::run_duckdb_script;
using testing_util::TempDir;

class RelationalRun : public testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_DUCKDB(); }

  // The SQL of one node over the given inputs; fails the test on a build error.
  std::string node(std::string_view id, const char* props, NodeInputs inputs = {{"main", {"up"}}}) {
    auto sql = build_node_sql(id, Json::parse(props), inputs, {}, false);
    if (!sql) ADD_FAILURE() << id << ": " << sql.error();
    return sql.value_or("SELECT 1");
  }

  // Runs `setup`, then the query; returns its rows.
  Json rows(const std::string& setup, const std::string& query) {
    return testing_util::rows_or_fail(run_duckdb_script(dir_, setup + "\n" + query + ";\n"), "query: " + query);
  }

  // Runs `setup` and the query, expecting DuckDB to fail; returns its error output.
  std::string failure(const std::string& setup, const std::string& query) {
    auto run = run_duckdb_script(dir_, setup + "\n" + query + ";\n");
    EXPECT_NE(run.exit_code, 0) << "expected a failure, got " << run.out;
    return run.err;
  }

  TempDir dir_;
};

constexpr const char* kGroups =
    "CREATE TABLE up AS SELECT * FROM (VALUES ('a', 1), ('a', NULL), (NULL, 3), (NULL, NULL), ('b', 5)) v(k, v);";

TEST_F(RelationalRun, GroupByKeepsTheNullKeyAsOneGroup) {
  std::string sql = node("xf.groupby", R"~({"groupBy": ["k"], "aggregations": [
      {"column": "*"}, {"column": "v", "function": "count"}, {"column": "v", "function": "sum"},
      {"column": "v", "function": "count_distinct"}]})~");
  Json out = rows(kGroups, "SELECT * FROM (" + sql + ") ORDER BY k NULLS LAST");
  EXPECT_EQ(out, Json::parse(R"~([
      {"k": "a", "count_all": 2, "count_v": 1, "sum_v": 1, "count_distinct_v": 1},
      {"k": "b", "count_all": 1, "count_v": 1, "sum_v": 5, "count_distinct_v": 1},
      {"k": null, "count_all": 2, "count_v": 1, "sum_v": 3, "count_distinct_v": 1}])~"));
}

TEST_F(RelationalRun, RollupAddsTheGrandTotalAndHavingFilters) {
  std::string sql = node("xf.rollup", R"~({"groupBy": ["k"], "aggregations": [{"column": "v", "function": "sum", "alias": "s"}],
      "havingClause": "SUM(v) > 2"})~");
  Json out = rows(kGroups, "SELECT * FROM (" + sql + ") ORDER BY s");
  // The NULL-key group (3), b (5) and the grand total (9) pass the condition; a (1) does not.
  ASSERT_EQ(out.size(), 3u) << out.dump();
  EXPECT_EQ(out[0]["s"], 3);
  EXPECT_EQ(out[1]["s"], 5);
  EXPECT_EQ(out[2]["s"], 9);
  EXPECT_TRUE(out[2]["k"].is_null());
}

TEST_F(RelationalRun, NoKeysGiveOneRowAndQuantileRuns) {
  EXPECT_EQ(rows(kGroups, node("xf.groupby", "{}")), Json::parse(R"~([{"row_count": 5}])~"));
  Json q = rows(kGroups, node("xf.approx.quantile", R"~({"column": "v", "quantile": 1})~"));
  EXPECT_EQ(q, Json::parse(R"~([{"v_q100": 5}])~"));
}

constexpr const char* kSets =
    "CREATE TABLE a AS SELECT * FROM (VALUES (1, 'p'), (2, 'q'), (2, 'q')) v(x, y);"
    "CREATE TABLE b AS SELECT * FROM (VALUES ('q', 2), ('r', 3)) v(y, x);";
const NodeInputs kAB{{"main_1", {"a"}}, {"main_2", {"b"}}};

TEST_F(RelationalRun, SetOperationsMatchColumnsByName) {
  EXPECT_EQ(rows(kSets, "SELECT * FROM (" + node("xf.union", "{}", kAB) + ") ORDER BY x"),
            Json::parse(R"~([{"x": 1, "y": "p"}, {"x": 2, "y": "q"}, {"x": 3, "y": "r"}])~"));
  EXPECT_EQ(rows(kSets, "SELECT count(*) AS n FROM (" + node("xf.unionall", "{}", kAB) + ")"),
            Json::parse(R"~([{"n": 5}])~"));
  EXPECT_EQ(rows(kSets, node("xf.intersect", "{}", kAB)), Json::parse(R"~([{"x": 2, "y": "q"}])~"));
  EXPECT_EQ(rows(kSets, node("xf.except", "{}", kAB)), Json::parse(R"~([{"x": 1, "y": "p"}])~"));
  // ctl.merge concatenates exactly as a union all does.
  EXPECT_EQ(rows(kSets, "SELECT count(*) AS n FROM (" + node("ctl.merge", "{}", kAB) + ")"),
            Json::parse(R"~([{"n": 5}])~"));
}

TEST_F(RelationalRun, SetOperationsByPositionIgnoreNames) {
  std::string setup = "CREATE TABLE a AS SELECT * FROM (VALUES (1, 'p')) v(x, y);"
                      "CREATE TABLE b AS SELECT * FROM (VALUES (1, 'p'), (2, 'z')) v(m, n);";
  EXPECT_EQ(rows(setup, node("xf.except", R"~({"matchBy": "position"})~", {{"main_1", {"b"}}, {"main_2", {"a"}}})),
            Json::parse(R"~([{"m": 2, "n": "z"}])~"));
}

constexpr const char* kSeries =
    "CREATE TABLE up AS SELECT * FROM (VALUES ('g1', 1, NULL, 10), ('g1', 2, 'x', 20), ('g1', 3, NULL, 30),"
    " ('g2', 1, 'y', 5), ('g2', 2, NULL, 7)) v(g, d, s, n);";

TEST_F(RelationalRun, WindowFunctionsAndTopPerGroup) {
  Json out = rows(kSeries, "SELECT g, d, \"lag\", \"first\", rownum FROM (SELECT * FROM (" +
                               node("xf.lag", R"~({"targetColumn": "n", "partitionBy": ["g"], "orderBy": "d"})~") +
                               ")) JOIN (" +
                               node("xf.first", R"~({"targetColumn": "n", "partitionBy": "g", "orderBy": "d"})~") +
                               ") USING (g, d) JOIN (" +
                               node("xf.rownum", R"~({"orderBy": ["g", "d"]})~") + ") USING (g, d) ORDER BY g, d");
  EXPECT_EQ(out, Json::parse(R"~([
      {"g": "g1", "d": 1, "lag": null, "first": 10, "rownum": 1},
      {"g": "g1", "d": 2, "lag": 10, "first": 10, "rownum": 2},
      {"g": "g1", "d": 3, "lag": 20, "first": 10, "rownum": 3},
      {"g": "g2", "d": 1, "lag": null, "first": 5, "rownum": 4},
      {"g": "g2", "d": 2, "lag": 5, "first": 5, "rownum": 5}])~"));

  Json top = rows(kSeries, "SELECT * FROM (" +
                               node("xf.rank.filter", R"~({"orderBy": "n", "n": 1, "partitionBy": ["g"]})~") +
                               ") ORDER BY g");
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0]["n"], 30);
  EXPECT_EQ(top[1]["n"], 7);
  EXPECT_FALSE(top[0].contains("_sorbel_rank"));

  Json running = rows(kSeries, "SELECT g, d, n_running_sum, total FROM (" +
                                   node("xf.cumulative", R"~({"column": "n", "orderBy": "d", "partitionBy": ["g"]})~") +
                                   ") JOIN (" +
                                   node("xf.aggwin", R"~({"column": "n", "partitionBy": "g", "orderBy": "d", "outputName": "total"})~") +
                                   ") USING (g, d) ORDER BY g, d");
  EXPECT_EQ(running[2], Json::parse(R"~({"g": "g1", "d": 3, "n_running_sum": 60, "total": 60})~"));
  EXPECT_EQ(running[0], Json::parse(R"~({"g": "g1", "d": 1, "n_running_sum": 10, "total": 60})~"));
}

TEST_F(RelationalRun, FillsKeepPlacesAndPartitions) {
  Json fwd = rows(kSeries, node("xf.fill_forward", R"~({"column": "s", "orderBy": "d", "partitionBy": ["g"]})~") +
                               " ORDER BY g, d");
  ASSERT_EQ(fwd.size(), 5u);
  EXPECT_EQ(fwd[0], Json::parse(R"~({"g": "g1", "d": 1, "s": null, "n": 10})~"));  // leading NULL stays
  EXPECT_EQ(fwd[2]["s"], "x");
  EXPECT_EQ(fwd[4]["s"], "y");  // g2 fills from its own rows
  Json back = rows(kSeries, node("xf.fill_backward", R"~({"column": "s", "orderBy": "d", "partitionBy": ["g"]})~") +
                                " ORDER BY g, d");
  EXPECT_EQ(back[0]["s"], "x");
  EXPECT_TRUE(back[2]["s"].is_null());  // trailing NULL stays
  Json constant = rows(kSeries, node("xf.fill_constant", R"~({"column": "s", "value": " it's "})~") + " ORDER BY g, d");
  EXPECT_EQ(constant[0]["s"], "it's");
  // A number written as text fills a numeric column as a number.
  Json numeric = rows("CREATE TABLE up AS SELECT * FROM (VALUES (1), (NULL)) v(n);",
                      node("xf.fill_constant", R"~({"column": "n", "value": "1e3"})~") + " ORDER BY n");
  EXPECT_EQ(numeric, Json::parse(R"~([{"n": 1}, {"n": 1000}])~"));
}

constexpr const char* kRaw =
    "CREATE TABLE up AS SELECT * FROM (VALUES ('1', '03/02/2024', 'x', '2.5'), ('x', 'bad', 'y', '7')) v(a, d, keep, m);";

TEST_F(RelationalRun, CastsConvertInPlaceOrYieldNull) {
  Json out = rows(kRaw, node("xf.cast", R"~({"casts": [{"column": "a", "type": "int"},
      {"column": "d", "type": "date", "format": "%d/%m/%Y"}, {"column": "m", "type": "decimal(10,2)"}]})~") +
                            " ORDER BY keep");
  EXPECT_EQ(out, Json::parse(R"~([{"a": 1, "d": "2024-02-03", "keep": "x", "m": 2.50},
                                 {"a": null, "d": null, "keep": "y", "m": 7.00}])~"));
  std::string err = failure(kRaw, node("xf.cast", R"~({"onError": "fail", "casts": [{"column": "a", "type": "int"}]})~"));
  EXPECT_NE(err.find("Conversion Error"), std::string::npos) << err;
}

TEST_F(RelationalRun, AddedColumnsRenamesAndDrops) {
  Json added = rows(kRaw, node("xf.addcol", R"~({"columns": [{"name": "n", "expression": "m", "type": "float64"},
      {"name": "u", "expression": "upper(keep)"}]})~") + " ORDER BY keep");
  EXPECT_EQ(added[0]["n"], 2.5);
  EXPECT_EQ(added[0]["u"], "X");
  Json renamed = rows(kRaw, node("xf.rename", R"~({"renames": [{"from": "a", "to": "b"}]})~") + " LIMIT 1");
  std::vector<std::string> names;
  for (auto it = renamed[0].begin(); it != renamed[0].end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"d", "keep", "m", "b"}));
  Json dropped = rows(kRaw, node("xf.dropcol", R"~({"columns": ["a", "d"]})~") + " ORDER BY keep");
  EXPECT_EQ(dropped[0], Json::parse(R"~({"keep": "x", "m": "2.5"})~"));
}

TEST_F(RelationalRun, SortTopSkipSampleAndCode) {
  std::string setup = "CREATE TABLE up AS SELECT * FROM (VALUES (1, 'b'), (NULL, 'a'), (3, 'c')) v(n, s);";
  EXPECT_EQ(rows(setup, node("xf.sort", R"~({"orderBy": "n desc nulls first"})~")),
            Json::parse(R"~([{"n": null, "s": "a"}, {"n": 3, "s": "c"}, {"n": 1, "s": "b"}])~"));
  EXPECT_EQ(rows(setup, node("xf.topn", R"~({"count": 1, "orderBy": ["s"]})~")), Json::parse(R"~([{"n": null, "s": "a"}])~"));
  EXPECT_EQ(rows(setup, node("xf.skip", R"~({"count": 2, "orderBy": "s"})~")), Json::parse(R"~([{"n": 3, "s": "c"}])~"));
  EXPECT_EQ(rows(setup, "SELECT count(*) AS c FROM (" + node("xf.sample", R"~({"count": 2})~") + ")"),
            Json::parse(R"~([{"c": 2}])~"));
  EXPECT_EQ(rows(setup, node("code.sql", R"~({"sql": "SELECT max(s) AS m FROM input"})~")), Json::parse(R"~([{"m": "c"}])~"));
  EXPECT_EQ(rows(setup, node("ctl.retry", "{}") + " ORDER BY s"),
            Json::parse(R"~([{"n": null, "s": "a"}, {"n": 1, "s": "b"}, {"n": 3, "s": "c"}])~"));
}

}  // namespace
}  // namespace sorbel
