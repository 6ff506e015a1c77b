// Runs generated SQL through the real DuckDB program to show that the texts the builders write
// are queries DuckDB accepts and that they compute what the components promise.

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/builders/node_sql.h"
#include "engine/builders/pyexpr/render.h"
#include "engine/readers/csv_options.h"
#include "tests/support/columns.h"
#include "tests/support/duckdb_rows.h"
#include "tests/support/json_literal.h"

namespace sorbel {
namespace {

using testing_util::J;

class DuckDbRun : public testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_DUCKDB(); }

  std::string write(const std::string& name, const std::string& content) {
    std::string p = dir_.file(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  // Runs the script (its last statement a SELECT) and returns the rows, or fails the test.
  Json rows(const std::string& script) {
    return testing_util::rows_or_fail(testing_util::run_duckdb_script(dir_, script), "script:\n" + script);
  }

  std::string node(std::string_view id, const Json& props, std::vector<Column> declared = {},
                   bool reject = false) {
    auto sql = build_node_sql(id, props, {{"main", {"up"}}}, declared, reject);
    if (!sql) ADD_FAILURE() << sql.error();
    return sql.value_or("SELECT 1");
  }

  testing_util::TempDir dir_;
};

using testing_util::col;

TEST_F(DuckDbRun, PythonExpressionsEvaluate) {
  struct Case {
    const char* expr;
    Json expected;
  };
  const Case cases[] = {
      {"s.title()", "Hello World  X"},
      {"s.upper().strip()", "HELLO WORLD  X"},
      {"n.zfill(5)", "00042"},
      {"f'{n}-{s.lower()}'", "42-hello world  x"},
      {"7 // 2 + 2 ** 3 ** 2 - -1", 516},
      {"n in ('41', '42')", true},
      {"missing is None and not (n is None)", true},
      {"int(n) + 1", 43},
      {"round(2.345, 2)", 2.35},
      {"max(1, 5, 3) if len(s) > 3 else 0", 5},
      {"s.split(' ')", Json::array({"hello", "wORLD", "", "x"})},
      {"s.replace('o', '0').startswith('hell0')", true},
  };
  for (const auto& c : cases) {
    auto sql = translate_py_expr(c.expr);
    ASSERT_TRUE(sql) << c.expr << ": " << sql.error();
    Json r = rows("SELECT " + *sql + " AS v FROM (SELECT 'hello wORLD  x' AS s, '42' AS n, NULL AS missing);");
    ASSERT_EQ(r.size(), 1u) << c.expr;
    EXPECT_EQ(r[0]["v"], c.expected) << c.expr << " -> " << *sql;
  }
}

TEST_F(DuckDbRun, PyExprNodeKeepsInputOrderAndReplacesColumns) {
  std::string sql = node("xf.pyexpr", J(R"({"columns": [{"name": "b", "expr": "a + 1"}, {"name": "c", "expr": "2"}]})"));
  Json r = rows("CREATE TABLE up AS SELECT 10 AS a, 'old' AS b;\n" + sql + ";");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].dump(), R"({"a":10,"b":11,"c":2})");

  // Every input column redefined: the marker keeps the column selection valid.
  std::string all = node("xf.pyexpr", J(R"({"columns": [{"name": "a", "expr": "a * 2"}]})"));
  Json only = rows("CREATE TABLE up AS SELECT 10 AS a;\n" + all + ";");
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].dump(), R"({"a":20})");
}

TEST_F(DuckDbRun, RowSetTransforms) {
  const std::string table =
      "CREATE TABLE up AS SELECT * FROM (VALUES (1, 'x', 3), (1, 'y', 1), (2, 'z', 5), (2, 'z', 5)) t(k, v, n);\n";
  EXPECT_EQ(rows(table + node("xf.filter", J(R"({"predicate": {"mode": "python", "expr": "n > 2 and v != 'x'"}})")) + ";").dump(),
            R"([{"k":2,"v":"z","n":5},{"k":2,"v":"z","n":5}])");
  EXPECT_EQ(rows(table + node("xf.distinct", J("{}")) + " ORDER BY ALL;").size(), 3u);
  EXPECT_EQ(rows(table + "SELECT * FROM (" + node("xf.distinct", J(R"({"columns": "k", "orderBy": ["n"]})")) + ") ORDER BY k;").dump(),
            R"([{"k":1,"v":"y","n":1},{"k":2,"v":"z","n":5}])");
  EXPECT_EQ(rows(table + node("xf.project", J(R"({"columns": ["v"]})")) + " LIMIT 1;").dump(), R"([{"v":"x"}])");
  EXPECT_EQ(rows(table + node("xf.limit", J(R"({"limit": 0})")) + ";").size(), 0u);

  Json empty = rows("CREATE TABLE up (change_type VARCHAR);\n" + node("xf.diffsummary", J("{}")) + ";");
  EXPECT_EQ(empty.dump(),
            R"([{"added":0,"removed":0,"updated":0,"total_changes":0,"summary":"0 added, 0 removed, 0 updated"}])");
}

TEST_F(DuckDbRun, TypedCsvReadAndRejectRowsPartitionTheFile) {
  std::string path = write("people.csv", "id,name,born\n1,ann,01/02/2000\nabc,bob,03/04/2001\n,cy,\n4,dee,31/31/2000\n");
  Json props;
  props["path"] = path;
  std::vector<Column> cols{col("id", ColumnType::Int64), col("name", ColumnType::String),
                           col("born", ColumnType::Date, "%d/%m/%Y")};
  Json kept = rows(node("src.csv", props, cols, true) + " ORDER BY name;");
  EXPECT_EQ(kept.dump(), R"([{"id":1,"name":"ann","born":"2000-02-01"},{"id":null,"name":"cy","born":null}])");
  auto reject = build_csv_reject_sql(props, cols, false);
  ASSERT_TRUE(reject);
  Json rejected = rows(*reject + " ORDER BY name;");
  EXPECT_EQ(rejected.dump(),
            R"([{"id":"abc","name":"bob","born":"03/04/2001"},{"id":"4","name":"dee","born":"31/31/2000"}])");
}

// A file read without its header line names its columns by position, and the node's own date
// format converts its dates, in the typed read and its rejects as in the plain read: the typed
// read once matched the declared names against columns the file did not name (a binder error)
// and converted dates only in ISO form.
TEST_F(DuckDbRun, TypedCsvReadWithoutHeaderUsesTheNodesDateFormat) {
  std::string path = write("people.csv", "id;born\n1;31-01-2000\n2;2000-01-31\n3;\n");
  Json props = J(R"({"delimiter": ";", "hasHeader": false, "skipLines": 1, "dateFormat": "%d-%m-%Y"})");
  props["path"] = path;
  std::vector<Column> cols{col("id", ColumnType::String), col("born", ColumnType::Date)};
  EXPECT_EQ(rows(node("src.csv", props, cols, true) + " ORDER BY id;").dump(),
            R"([{"id":"1","born":"2000-01-31"},{"id":"3","born":null}])");
  auto reject = build_csv_reject_sql(props, cols, false);
  ASSERT_TRUE(reject);
  EXPECT_EQ(rows(*reject + ";").dump(), R"([{"id":"2","born":"2000-01-31"}])");
}

TEST_F(DuckDbRun, PlainCsvReadWithProbeAndReadOptions) {
  std::string path = write("a.csv", "id;name\n7;x\n");
  Json props = J(R"({"delimiter": ";", "readOptions": {"sample_size": -1, "compression": "none"}})");
  props["path"] = path;
  std::vector<Column> cols{col("id", ColumnType::Int32), col("absent", ColumnType::Int64)};
  Json r = rows(node("src.csv", props, cols) + ";");
  EXPECT_EQ(r.dump(), R"([{"id":7,"name":"x"}])");
}

TEST_F(DuckDbRun, FixedWidthCutsLines) {
  std::string path = write("f.txt", "ab   12345\ncd      67\n");
  Json props = J(R"({"columnWidths": "5,5"})");
  props["path"] = path;
  Json r = rows(node("src.fixedwidth", props, {col("code", ColumnType::String)}) + ";");
  EXPECT_EQ(r.dump(), R"([{"code":"ab","col2":"12345"},{"code":"cd","col2":"   67"}])");
}

}  // namespace
}  // namespace sorbel
