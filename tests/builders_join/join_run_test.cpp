// Runs the queries of the joins, reshaping, change-comparison and mapper builders through the
// real DuckDB program on small tables, to show that DuckDB accepts them and that they compute
// what the components promise.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/builders/node_sql.h"
#include "tests/support/duckdb_rows.h"
#include "tests/support/json_literal.h"

namespace sorbel {
namespace {

using testing_util::J;

// Turns builder output into observable results: a test asks for a component's SQL by id and JSON
// properties, puts table-creating statements in front of it, and runs the whole script through
// DuckDB. The rows come back as JSON and are compared as dumped text, so column order, nulls and
// the difference between 10 and "10" all count. Scripts run in memory unless a test names a
// database file, which is how state can outlive one run.
class JoinRun : public testing::Test {
 protected:
  // Skipping in SetUp rather than in a helper keeps the test body from running at all.
  void SetUp() override { SKIP_WITHOUT_DUCKDB(); }

  // Runs the script against `database` (a file of the test folder, or :memory:) and returns the
  // rows of its last statement, or fails the test.
  Json rows(const std::string& script, const std::string& database = ":memory:") {
    // The in-memory name must reach DuckDB unchanged; any other name becomes a path in this test's
    // folder, so two calls with the same name open the same database.
    std::string db = database == ":memory:" ? database : dir_.file(database);
    return testing_util::rows_or_fail(testing_util::run_duckdb_script(dir_, script, db), "script:\n" + script);
  }

  // The default inputs wire tables a and b to the main and lookup ports, so most tests only have
  // to create those two tables.
  static std::string node(std::string_view id, const char* props,
                          const NodeInputs& inputs = {{"main", {"a"}}, {"lookup", {"b"}}}) {
    auto sql = build_node_sql(id, J(props), inputs, {}, false);
    // ADD_FAILURE records the error and carries on, because a fatal assertion cannot be used in a
    // function that returns a value. The fallback query keeps the surrounding script valid.
    if (!sql) ADD_FAILURE() << id << ": " << sql.error();
    return sql.value_or("SELECT 1");
  }

  // SQL promises no row order, so the query is wrapped and sorted by its columns from left to
  // right. This also requires the generated text to be usable as a subquery, without a closing
  // semicolon.
  static std::string sorted(const std::string& sql) { return "SELECT * FROM (" + sql + ") ORDER BY ALL;"; }

  testing_util::TempDir dir_;
};

// Id 2 occurs twice in b to show row multiplication, 3 exists only in a, and 4 only in b. The
// quoted "ID" in b_upper differs from a's key in case alone, and that table has no row for 2.
const char* kCustomers =
    "CREATE TABLE a AS SELECT * FROM (VALUES (1, 'ann'), (2, 'bob'), (3, 'cy')) t(id, name);\n"
    "CREATE TABLE b AS SELECT * FROM (VALUES (1, 'gold'), (2, 'silver'), (2, 'silver'), (4, 'lead')) t(id, tier);\n"
    "CREATE TABLE b_upper AS SELECT * FROM (VALUES (1, 'gold'), (4, 'lead')) t(\"ID\", tier);\n";

TEST_F(JoinRun, JoinsBySameNamedAndDifferentlyCasedKeys) {
  // Without a joinType the join is inner: 3 and 4 drop out and bob appears once per matching row
  // of b. The shared key comes out as a single id column.
  EXPECT_EQ(rows(kCustomers + sorted(node("xf.join", R"({"leftKey": "id", "rightKey": "id"})"))).dump(),
            R"([{"id":1,"name":"ann","tier":"gold"},{"id":2,"name":"bob","tier":"silver"},{"id":2,"name":"bob","tier":"silver"}])");
  // A multipleKeys entry holding only "key" uses that name on both sides. Id 4 has no row in a, so
  // its key value has to come from b.
  EXPECT_EQ(rows(kCustomers + sorted(node("xf.join.full", R"({"multipleKeys": [{"key": "id"}]})"))).dump(),
            R"([{"id":1,"name":"ann","tier":"gold"},{"id":2,"name":"bob","tier":"silver"},{"id":2,"name":"bob","tier":"silver"},)"
            R"({"id":3,"name":"cy","tier":null},{"id":4,"name":null,"tier":"lead"}])");

  const NodeInputs upper{{"main", {"a"}}, {"lookup", {"b_upper"}}};
  // With no joinType a lookup keeps unmatched driving rows, so bob and cy stay with a null tier.
  EXPECT_EQ(rows(kCustomers + sorted(node("xf.lookup", R"({"leftKey": "id", "rightKey": "ID"})", upper))).dump(),
            R"([{"id":1,"name":"ann","tier":"gold"},{"id":2,"name":"bob","tier":null},{"id":3,"name":"cy","tier":null}])");
  // A key present only on the lookup side still fills the driving-side key column.
  EXPECT_EQ(rows(kCustomers + sorted(node("xf.join", R"({"leftKey": "id", "rightKey": "ID", "joinType": "full"})", upper))).dump(),
            R"([{"id":1,"name":"ann","tier":"gold"},{"id":2,"name":"bob","tier":null},{"id":3,"name":"cy","tier":null},{"id":4,"name":null,"tier":"lead"}])");
}

TEST_F(JoinRun, SemiAndAntiJoinsKeepDrivingRowsOnce) {
  // Bob matches two rows of b but is returned once, and no column of b is added.
  EXPECT_EQ(rows(kCustomers + sorted(node("xf.semi", R"({"leftKey": "id", "rightKey": "id"})"))).dump(),
            R"([{"id":1,"name":"ann"},{"id":2,"name":"bob"}])");
  EXPECT_EQ(rows(kCustomers + sorted(node("xf.anti", R"({"leftKey": "id", "rightKey": "id"})"))).dump(),
            R"([{"id":3,"name":"cy"}])");
}

TEST_F(JoinRun, MapperSingleInputAndLookupForms) {
  // Customer 12 has no row in customers, and the currency codes differ in case from those in
  // rates, so the lookups below have a miss and need a computed key.
  const std::string orders =
      "CREATE TABLE orders AS SELECT * FROM (VALUES (1, 10, 'Oslo', 'EUR', 100), (2, 11, 'Oslo', 'usd', 50), "
      "(3, 12, 'Rome', 'EUR', 70)) t(id, customer_id, city, cur, amount);\n"
      "CREATE TABLE customers AS SELECT * FROM (VALUES (10, 'ann'), (11, 'bob')) t(id, name);\n"
      "CREATE TABLE rates AS SELECT * FROM (VALUES ('eur', 2), ('usd', 3)) t(code, rate);\n";
  const NodeInputs one{{"main", {"orders"}}};

  // Two levels: both expressions read the input column amount, not the output of that name.
  EXPECT_EQ(rows(orders + sorted(node("xf.map", R"({"expressions": [{"key": "amount", "value": "main.amount * 2"},
                                                   {"key": "total", "value": "amount + 1"}]})", one))).dump(),
            R"([{"amount":100,"total":51},{"amount":140,"total":71},{"amount":200,"total":101}])");
  // A window filter is a QUALIFY clause: the largest order per city.
  EXPECT_EQ(rows(orders + sorted(node("xf.map", R"({"mapper": {"outputs": [{"name": "city", "expr": "main.city"},
      {"name": "amount", "expression": "amount", "type": "string"}]},
      "filter": "row_number() OVER (PARTITION BY main.city ORDER BY amount DESC) = 1"})", one))).dump(),
            R"([{"city":"Oslo","amount":"100"},{"city":"Rome","amount":"70"}])");

  const NodeInputs looked{{"main", {"orders"}}, {"lookup_1", {"customers"}}, {"lookup_2", {"rates"}}};
  // The J delimiter is needed because the text contains a parenthesis followed by a quote, after
  // main.cur, which would end a plain raw string. Order 1 joins ann at rate 2 and fails the
  // filter, since 2 > 2 is false; order 3 has no customer and the inner lookup drops it; order 2
  // gives 50 * 3 = 150.
  EXPECT_EQ(rows(orders + sorted(node("xf.map", R"J({"expressions": {"id": "main.id", "who": "lookup_1.name",
      "total": "main.amount * lookup_2.rate"},
      "lookups": [{"port": "lookup_1", "leftKey": "customer_id", "rightKey": "id", "joinType": "inner"},
                  {"port": "lookup_2", "leftKey": "lower(main.cur)", "rightKey": "code"}],
      "filter": "lookup_2.rate > 2"})J", looked))).dump(),
            R"([{"id":2,"who":"bob","total":150}])");
  // Without a joinType the missing customer 12 leaves order 3 in place with a null name. The port
  // lookup_2 is connected but has no lookups entry, and it neither adds nor removes rows.
  EXPECT_EQ(rows(orders + sorted(node("xf.map", R"({"expressions": {"id": "main.id", "who": "lookup_1.name"},
      "lookups": [{"port": "lookup_1", "leftKey": "customer_id", "rightKey": "id"}]})", looked))).dump(),
            R"([{"id":1,"who":"ann"},{"id":2,"who":"bob"},{"id":3,"who":null}])");
}

TEST_F(JoinRun, ScdTypeTwoOverTwoRuns) {
  const char* props = R"({"naturalKey": "id", "compareColumns": "name"})";
  const NodeInputs inputs{{"main", {"snap"}}, {"lookup", {"history"}}};
  // The query reads history, so its result goes to a separate table first; history can be dropped
  // and replaced only once that is complete. The same text serves both runs.
  std::string next = "CREATE TABLE next_history AS " + node("xf.cdc.scd2", props, inputs) +
                     ";\nDROP TABLE history;\nALTER TABLE next_history RENAME TO history;\n";
  // The timestamps vary from run to run, so only their presence is checked. False sorts before
  // true, which puts a closed version ahead of the current one for the same id.
  const char* check =
      "SELECT id, name, is_current, valid_from IS NOT NULL AS opened, valid_to IS NOT NULL AS closed "
      "FROM history ORDER BY id, is_current;";

  // History is created empty here and only here; the second run relies on finding it in
  // dim.duckdb.
  Json first = rows(
      "CREATE TABLE history (id INTEGER, name VARCHAR, valid_from TIMESTAMP, valid_to TIMESTAMP, is_current BOOLEAN);\n"
      "CREATE TABLE snap AS SELECT * FROM (VALUES (1, 'a'), (2, 'b'), (4, 'd')) t(id, name);\n" + next + check,
      "dim.duckdb");
  EXPECT_EQ(first.dump(),
            R"([{"id":1,"name":"a","is_current":true,"opened":true,"closed":false},)"
            R"({"id":2,"name":"b","is_current":true,"opened":true,"closed":false},)"
            R"({"id":4,"name":"d","is_current":true,"opened":true,"closed":false}])");

  // Second run, another process on the same file: 1 vanished, 2 changed, 3 is new, 4 unchanged.
  Json second = rows(
      "CREATE OR REPLACE TABLE snap AS SELECT * FROM (VALUES (2, 'B'), (3, 'c'), (4, 'd')) t(id, name);\n" + next + check,
      "dim.duckdb");
  // Id 2 now has two rows, the old one closed and the new one open. Id 1 is closed without a
  // successor, and 4 still has its single open row.
  EXPECT_EQ(second.dump(),
            R"([{"id":1,"name":"a","is_current":false,"opened":true,"closed":true},)"
            R"({"id":2,"name":"b","is_current":false,"opened":true,"closed":true},)"
            R"({"id":2,"name":"B","is_current":true,"opened":true,"closed":false},)"
            R"({"id":3,"name":"c","is_current":true,"opened":true,"closed":false},)"
            R"({"id":4,"name":"d","is_current":true,"opened":true,"closed":false}])");
}

TEST_F(JoinRun, ChangeComparisonLabelsAndResolves) {
  const std::string snapshots =
      "CREATE TABLE a AS SELECT * FROM (VALUES (1, 'x', NULL), (2, 'y', 5), (3, 'z', 1)) t(id, name, qty);\n"
      "CREATE TABLE b AS SELECT * FROM (VALUES (1, 'x', NULL), (2, 'y', 4), (9, 'gone', 0)) t(id, name, qty);\n";
  // Id 1 has a null qty on both sides and must count as unchanged, so the comparison has to treat
  // two nulls as equal. A deleted row keeps its key from b, while its other columns are null.
  EXPECT_EQ(rows(snapshots + sorted(node("xf.cdc.diff", R"({"naturalKey": "id", "compareColumns": "name, qty"})"))).dump(),
            R"([{"id":2,"name":"y","qty":5,"change_type":"updated"},{"id":3,"name":"z","qty":1,"change_type":"inserted"},)"
            R"({"id":9,"name":null,"qty":null,"change_type":"deleted"}])");
  // Keeping unchanged rows adds id 1 to the updated 2, the inserted 3 and the deleted 9, which
  // makes 4.
  EXPECT_EQ(rows(snapshots + "SELECT count(*) AS n FROM (" +
                 node("xf.cdc.diff", R"({"naturalKey": "id", "compareColumns": ["qty"], "rejectUnchanged": false})") + ");")
                .dump(),
            R"([{"n":4}])");
  // Only new or changed rows of a come through: the unchanged 1 and the vanished 9 are both left
  // out.
  EXPECT_EQ(rows(snapshots + sorted(node("xf.cdc.upsert", R"({"naturalKey": "id", "compareColumns": "qty"})"))).dump(),
            R"([{"id":2,"name":"y","qty":5},{"id":3,"name":"z","qty":1}])");
  // The result is the full merged table: values from a replace those in b, so qty 4 becomes 5, and
  // 9 is carried over from b.
  EXPECT_EQ(rows(snapshots + sorted(node("xf.cdc.scd1", R"({"naturalKey": "id"})"))).dump(),
            R"([{"id":1,"name":"x","qty":null},{"id":2,"name":"y","qty":5},{"id":3,"name":"z","qty":1},{"id":9,"name":"gone","qty":0}])");
  // The earlier value comes from b, 4 for id 2. A new id and a stored null both give a null
  // previous_qty, and 9 is not returned.
  EXPECT_EQ(rows(snapshots + sorted(node("xf.cdc.scd3", R"({"naturalKey": "id", "trackColumns": "qty"})"))).dump(),
            R"([{"id":1,"name":"x","qty":null,"previous_qty":null},{"id":2,"name":"y","qty":5,"previous_qty":4},)"
            R"({"id":3,"name":"z","qty":1,"previous_qty":null}])");
}

TEST_F(JoinRun, PivotAndTransposeOnMixedTypes) {
  const std::string sales =
      "CREATE TABLE a AS SELECT * FROM (VALUES ('north', 'Q1', 10, 1.5, true), ('north', 'Q2', 20, 2.5, false), "
      "('south', 'Q1', 5, NULL, NULL)) t(region, quarter, sales, price, ok);\n";
  // South has no Q2 row, so that cell is null rather than zero.
  EXPECT_EQ(rows(sales + sorted(node("xf.pivot", R"({"pivotColumn": "quarter", "valueColumn": "sales", "groupBy": "region"})"))).dump(),
            R"([{"region":"north","Q1":10,"Q2":20},{"region":"south","Q1":5,"Q2":null}])");
  EXPECT_EQ(rows(sales + sorted(node("xf.pivot", R"({"pivotColumn": "quarter", "valueColumn": "price", "aggregation": "first", "groupBy": ["region"]})"))).dump(),
            R"([{"region":"north","Q1":1.5,"Q2":2.5},{"region":"south","Q1":null,"Q2":null}])");

  // Text, integer, decimal and boolean columns side by side.
  Json t = rows(sales + "SELECT colname, r1, r2, r3 FROM (" + node("xf.transpose", "{}") + ") ORDER BY colname;");
  // Each input row becomes one of the columns r1 to r3. Such a column mixes types, so the values
  // are expected as text.
  EXPECT_EQ(t.dump(),
            R"([{"colname":"ok","r1":"true","r2":"false","r3":null},{"colname":"price","r1":"1.5","r2":"2.5","r3":null},)"
            R"({"colname":"quarter","r1":"Q1","r2":"Q2","r3":"Q1"},{"colname":"region","r1":"north","r2":"north","r3":"south"},)"
            R"({"colname":"sales","r1":"10","r2":"20","r3":"5"}])");
  Json shape = rows(sales + "DESCRIBE " + node("xf.transpose", "{}") + ";");
  // DESCRIBE returns one row per output column: colname plus one for each of the three input rows.
  // The check is fatal because the next line indexes the result.
  ASSERT_EQ(shape.size(), 4u);
  EXPECT_EQ(shape[0]["column_name"], "colname");
}

TEST_F(JoinRun, UnpivotZipAndNormalisation) {
  // The null q2 must still produce a row, although a plain UNPIVOT leaves nulls out.
  EXPECT_EQ(rows("CREATE TABLE a AS SELECT 'n' AS region, 1 AS q1, NULL::INTEGER AS q2;\n" +
                 sorted(node("xf.unpivot", R"({"columns": "q1, q2"})"))).dump(),
            R"([{"region":"n","name":"q1","value":"1"},{"region":"n","name":"q2","value":null}])");
  // An integer, a text, a decimal and a date column stack as text; the columns not unpivoted
  // keep their types.
  EXPECT_EQ(rows("CREATE TABLE a AS SELECT * FROM (VALUES (1, 7, 'x', 1.5, DATE '2024-02-01'), "
                 "(2, NULL, 'y', NULL, NULL)) t(id, n, s, d, day);\n" +
                 sorted(node("xf.unpivot", R"({"columns": ["n", "s", "d", "day"], "nameColumn": "k"})"))).dump(),
            R"([{"id":1,"k":"d","value":"1.5"},{"id":1,"k":"day","value":"2024-02-01"},{"id":1,"k":"n","value":"7"},)"
            R"({"id":1,"k":"s","value":"x"},{"id":2,"k":"d","value":null},{"id":2,"k":"day","value":null},)"
            R"({"id":2,"k":"n","value":null},{"id":2,"k":"s","value":"y"}])");
  // A column listed twice (in either case) is stacked twice under its own name, as UNPIVOT
  // itself does.
  EXPECT_EQ(rows("CREATE TABLE a AS SELECT 1 AS q1, 'x' AS q2;\n" +
                 sorted(node("xf.unpivot", R"({"columns": "q1, Q1, q2"})"))).dump(),
            R"([{"name":"q1","value":"1"},{"name":"q1","value":"1"},{"name":"q2","value":"x"}])");

  Json zipped = rows(
      "CREATE TABLE a AS SELECT ['id', 'name', 'city'] AS h, [['1', 'ann', 'Oslo'], ['2', 'bob', 'Rome']] AS vals, 'x' AS other;\n" +
      node("xf.zip", R"({"headingsColumn": "h", "valuesColumn": "vals"})") + ";");
  // Each inner list becomes a row, with its values matched to the headings by position. The
  // columns come out in alphabetical order rather than heading order, and the unrelated column is
  // dropped.
  EXPECT_EQ(zipped.dump(), R"([{"city":"Oslo","id":"1","name":"ann"},{"city":"Rome","id":"2","name":"bob"}])");

  const std::string people =
      "CREATE TABLE a AS SELECT * FROM (VALUES (1, 'b', 'x;y'), (1, 'a', NULL), (2, 'c', '')) t(g, n, tags);\n";
  // The quote in the separator shows that it is escaped inside the SQL literal. The values are
  // joined in sorted order, a before b, although b was inserted first.
  EXPECT_EQ(rows(people + sorted(node("xf.denorm", R"({"groupBy": "g", "aggregateColumns": "n", "separator": "'|"})"))).dump(),
            R"([{"g":1,"n":"a'|b"},{"g":2,"n":"c"}])");
  // A null tags value keeps its row with a null, and an empty text yields one empty piece, so
  // neither input row is lost.
  EXPECT_EQ(rows(people + "SELECT * FROM (" + node("xf.norm", R"({"column": "tags", "separator": ";"})") +
                 ") ORDER BY g, n, tags;").dump(),
            R"([{"g":1,"n":"a","tags":null},{"g":1,"n":"b","tags":"x"},{"g":1,"n":"b","tags":"y"},{"g":2,"n":"c","tags":""}])");
  // A list column is expanded by element, and the numbers stay numbers. Empty and null lists each
  // keep one row with a null.
  EXPECT_EQ(rows("CREATE TABLE a AS SELECT * FROM (VALUES (1, [10, 20]), (2, []), (3, NULL)) t(k, xs);\n" +
                 sorted(node("xf.norm", R"({"column": "xs", "separator": ""})"))).dump(),
            R"([{"k":1,"xs":10},{"k":1,"xs":20},{"k":2,"xs":null},{"k":3,"xs":null}])");
}

}  // namespace
}  // namespace sorbel
