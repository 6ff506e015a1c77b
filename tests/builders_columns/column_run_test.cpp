// Runs the column-operation queries through the real duckdb program on small tables, to show
// that DuckDB accepts the texts and that they compute what the components promise.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/builders/node_sql.h"
#include "tests/support/duckdb_rows.h"

namespace sorbel {
namespace {

using testing_util::TempDir;

class ColumnRun : public testing::Test {
 protected:
  void SetUp() override { SKIP_WITHOUT_DUCKDB(); }

  // The builder's query over table t (created by `setup`), as a view named out.
  std::string query(std::string_view id, const char* props, NodeInputs inputs = {{"main", {"t"}}}) {
    auto sql = build_node_sql(id, Json::parse(props), inputs, {}, false);
    EXPECT_TRUE(sql.has_value()) << sql.error();
    return sql.value_or("SELECT 'no query'");
  }

  testing_util::CliRun run(const std::string& setup, const std::string& sql, const std::string& select) {
    return testing_util::run_duckdb_script(dir_, setup + "\nCREATE TEMP VIEW out AS " + sql + ";\n" + select + ";\n");
  }

  // Rows of `select` (default: the whole view) as JSON objects.
  Json rows(const std::string& setup, std::string_view id, const char* props,
            const std::string& select = "SELECT * FROM out", NodeInputs inputs = {{"main", {"t"}}}) {
    return testing_util::rows_or_fail(run(setup, query(id, props, std::move(inputs)), select), select);
  }

  TempDir dir_;
};

constexpr const char* kWords =
    "CREATE TABLE t AS SELECT * FROM (VALUES (1, '  Hello World  '), (2, 'order-42-ok'), (3, NULL)) v(id, c);";

TEST_F(ColumnRun, StringOperationsComputeTheirValues) {
  EXPECT_EQ(rows(kWords, "xf.trim", R"j({"column":"c"})j", "SELECT c FROM out ORDER BY id"),
            Json::parse(R"([{"c":"Hello World"},{"c":"order-42-ok"},{"c":null}])"));
  EXPECT_EQ(rows(kWords, "xf.case", R"j({"column":"c","pattern":"lower","outputColumn":"t"})j",
                 "SELECT t FROM out ORDER BY id LIMIT 1"),
            Json::parse(R"([{"t":"  hello world  "}])"));
  EXPECT_EQ(rows(kWords, "xf.regex.extract",
                 R"j({"column":"c","pattern":"(\\w+)-(\\d+)","groupNames":"word, num","outputColumn":"p"})j",
                 "SELECT p.word AS w, p.num AS n FROM out WHERE id = 2"),
            Json::parse(R"([{"w":"order","n":"42"}])"));
  // Title case starts every run of letters and digits upper-case, accented letters included.
  EXPECT_EQ(rows("CREATE TABLE t AS SELECT * FROM (VALUES (1, 'hello wORLD-foo 3rd'), (2, 'élan'), (3, NULL)) v(id, c);",
                 "xf.case", R"j({"column":"c","pattern":"Title"})j", "SELECT c FROM out ORDER BY id"),
            Json::parse(R"([{"c":"Hello World-Foo 3rd"},{"c":"Élan"},{"c":null}])"));
  EXPECT_EQ(rows(kWords, "xf.substring", R"j({"column":"c","pattern":"7","replacement":"2"})j",
                 "SELECT c FROM out WHERE id = 2"),
            Json::parse(R"([{"c":"42"}])"));
  // A stray percent in the author's format is text, not a broken conversion.
  EXPECT_EQ(rows(kWords, "xf.format", R"j({"column":"id","pattern":"100% of #%03d"})j",
                 "SELECT id FROM out ORDER BY id LIMIT 1"),
            Json::parse(R"([{"id":"100% of #001"}])"));
  EXPECT_EQ(rows(kWords, "xf.split", R"j({"column":"c","pattern":"-","outputColumn":"parts"})j",
                 "SELECT len(parts) AS n FROM out WHERE id = 2"),
            Json::parse(R"([{"n":3}])"));
}

TEST_F(ColumnRun, UrlPartsHashAndAssert) {
  const std::string setup =
      "CREATE TABLE t AS SELECT * FROM (VALUES (1, 'https://ex.com:8080/a/b?x=1#top'), (2, 'ex.org/p')) v(id, u);";
  EXPECT_EQ(rows(setup, "xf.url.parse", R"j({"column":"u","kind":"port"})j", "SELECT u_port FROM out ORDER BY id"),
            Json::parse(R"([{"u_port":"8080"},{"u_port":""}])"));
  EXPECT_EQ(rows(setup, "xf.url.parse", R"j({"column":"u","kind":"query"})j", "SELECT u_query FROM out ORDER BY id"),
            Json::parse(R"([{"u_query":"x=1"},{"u_query":""}])"));
  EXPECT_EQ(rows(setup, "xf.hash", R"j({"column":"id"})j", "SELECT id_hash = md5('1') AS same FROM out WHERE id = 1"),
            Json::parse(R"([{"same":true}])"));

  // A false row stops the query with the author's message; NULL rows do not count.
  auto failing = run(setup, query("xf.assert", R"j({"predicate":"id < 2","message":"ids must stay below 2"})j"),
                     "SELECT * FROM out");
  EXPECT_NE(failing.exit_code, 0);
  EXPECT_NE(failing.err.find("ids must stay below 2"), std::string::npos) << failing.err;
  auto quoted = run(setup, query("xf.assert", R"j({"predicate":"id < 0","message":"it's over"})j"), "SELECT * FROM out");
  EXPECT_NE(quoted.exit_code, 0);
  EXPECT_NE(quoted.err.find("it's over"), std::string::npos) << quoted.err;
  EXPECT_EQ(rows(setup, "xf.assert", R"j({"predicate":"CASE WHEN id = 2 THEN NULL ELSE id > 0 END"})j",
                 "SELECT count(*) AS n FROM out"),
            Json::parse(R"([{"n":2}])"));
  EXPECT_EQ(rows("CREATE TABLE t (id INTEGER);", "xf.assert", R"j({"predicate":"id > 0"})j",
                 "SELECT count(*) AS n FROM out"),
            Json::parse(R"([{"n":0}])"));
}

TEST_F(ColumnRun, TextOperationsAndTextToColumns) {
  const std::string setup =
      "CREATE TABLE t AS SELECT * FROM (VALUES (1, '7', 'Hello, <b>World</b>!', '1.5 2.5'), (2, '42', '', '3')) "
      "v(id, code, html, coords);";
  EXPECT_EQ(rows(setup, "xf.text.padding", R"j({"column":"code","length":4,"fill":"0"})j",
                 "SELECT code FROM out ORDER BY id"),
            Json::parse(R"([{"code":"0007"},{"code":"0042"}])"));
  EXPECT_EQ(rows(setup, "xf.text.strip_html", R"j({"column":"html"})j", "SELECT html FROM out WHERE id = 1"),
            Json::parse(R"([{"html":"Hello, World!"}])"));
  EXPECT_EQ(rows(setup, "xf.text.slug", R"j({"column":"html"})j", "SELECT html_slug FROM out WHERE id = 1"),
            Json::parse(R"([{"html_slug":"hello-b-world-b"}])"));
  EXPECT_EQ(rows(setup, "xf.text.replace", R"j({"column":"html","search":"<b>"})j", "SELECT html FROM out WHERE id = 1"),
            Json::parse(R"([{"html":"Hello, World</b>!"}])"));
  EXPECT_EQ(rows(setup, "xf.text.match", R"j({"column":"html","needle":"!","mode":"ends_with"})j",
                 "SELECT html_ends_with AS m FROM out ORDER BY id"),
            Json::parse(R"([{"m":true},{"m":false}])"));
  EXPECT_EQ(rows(setup, "xf.text.tocolumns",
                 R"j({"column":"coords","delimiter":" ","outputColumns":"lat, lon","dropSource":true})j",
                 "SELECT * EXCLUDE (id, code, html) FROM out ORDER BY id"),
            Json::parse(R"([{"lat":"1.5","lon":"2.5"},{"lat":"3","lon":null}])"));
}

TEST_F(ColumnRun, Base64RoundTrip) {
  const std::string setup = "CREATE TABLE t AS SELECT 'héllo' AS c;";
  auto encoded = rows(setup, "xf.text.base64", R"j({"column":"c"})j", "SELECT c_encode AS e FROM out");
  ASSERT_EQ(encoded.size(), 1u);
  std::string e = encoded[0]["e"].get<std::string>();
  EXPECT_EQ(rows("CREATE TABLE t AS SELECT '" + e + "' AS c;", "xf.text.base64", R"j({"column":"c","mode":"decode"})j",
                 "SELECT c_decode AS d FROM out"),
            Json::parse(R"([{"d":"héllo"}])"));
}

TEST_F(ColumnRun, CompareAndSimilarity) {
  const std::string setup =
      "CREATE TABLE t AS SELECT * FROM (VALUES (1, 'kitten', 'sitting'), (2, '', 'abc'), (3, 'abc', 'abc')) v(id, a, b);";
  EXPECT_EQ(rows(setup, "xf.text.similarity", R"j({"leftColumn":"a","rightColumn":"b"})j",
                 "SELECT a_b_levenshtein_score AS s FROM out ORDER BY id"),
            Json::parse(R"([{"s":3},{"s":3},{"s":0}])"));
  EXPECT_EQ(rows(setup, "xf.text.similarity", R"j({"leftColumn":"a","rightColumn":"b","algorithm":"jaccard"})j",
                 "SELECT round(a_b_jaccard_score, 4) AS s FROM out ORDER BY id"),
            Json::parse(R"([{"s":0.4286},{"s":null},{"s":1.0}])"));
  EXPECT_EQ(rows(setup, "xf.compare", R"j({"leftColumn":"a","rightColumn":"b","op":"lt"})j",
                 "SELECT a_lt_b AS r FROM out ORDER BY id"),
            Json::parse(R"([{"r":true},{"r":true},{"r":false}])"));
}

TEST_F(ColumnRun, NumbersAndBuckets) {
  const std::string setup =
      "CREATE TABLE t AS SELECT * FROM (VALUES (1, -5.0::DOUBLE), (2, 0.0), (3, 10.0), (4, 99.5), (5, 150.0), "
      "(6, NULL)) v(id, v);";
  EXPECT_EQ(rows(setup, "xf.num.bucketize", R"j({"column":"v","bounds":[0,10,100]})j",
                 "SELECT v_bucket AS b FROM out ORDER BY id"),
            Json::parse(R"([{"b":"<0"},{"b":"0-10"},{"b":"10-100"},{"b":"10-100"},{"b":">=100"},{"b":null}])"));
  EXPECT_EQ(rows(setup, "xf.num.bucketize", R"j({"column":"v","low":0,"high":100})j",
                 "SELECT v_bucket AS b FROM out ORDER BY id"),
            Json::parse(R"([{"b":0},{"b":1},{"b":2},{"b":10},{"b":11},{"b":null}])"));
  EXPECT_EQ(rows(setup, "xf.num.clamp", R"j({"column":"v","low":0,"high":100})j", "SELECT v FROM out ORDER BY id"),
            Json::parse(R"([{"v":0.0},{"v":0.0},{"v":10.0},{"v":99.5},{"v":100.0},{"v":null}])"));
  EXPECT_EQ(rows(setup, "xf.num.log", R"j({"column":"v","argument":10})j", "SELECT v FROM out WHERE id = 3"),
            Json::parse(R"([{"v":1.0}])"));
  EXPECT_EQ(rows("CREATE TABLE t AS SELECT 2.345::FLOAT AS x;", "xf.num.round", R"j({"column":"x","argument":2})j",
                 "SELECT x FROM out"),
            Json::parse(R"([{"x":2.35}])"));
  EXPECT_EQ(rows("CREATE TABLE t AS SELECT * FROM (VALUES (1.0), (3.0)) v(v);", "xf.num.zscore", R"j({"column":"v"})j",
                 "SELECT round(v_zscore, 4) AS z FROM out ORDER BY v"),
            Json::parse(R"([{"z":-0.7071},{"z":0.7071}])"));
}

TEST_F(ColumnRun, DatesAndTimes) {
  const std::string setup =
      "CREATE TABLE t AS SELECT * FROM (VALUES (1, TIMESTAMP '1969-12-31 23:58:00', '2024-02-29', 86400), "
      "(2, TIMESTAMP '2024-01-31 10:07:30', 'not a date', 0)) v(id, ts, d, s);";
  // Floors before 1970 too: the offset stays non-negative.
  EXPECT_EQ(rows(setup, "xf.dt.bin", R"j({"column":"ts"})j", "SELECT CAST(ts_bin AS VARCHAR) AS b FROM out ORDER BY id"),
            Json::parse(R"([{"b":"1969-12-31 23:55:00"},{"b":"2024-01-31 10:05:00"}])"));
  EXPECT_EQ(rows(setup, "xf.dt.parse", R"j({"column":"d","outputColumn":"p"})j",
                 "SELECT CAST(p AS VARCHAR) AS p FROM out ORDER BY id"),
            Json::parse(R"([{"p":"2024-02-29 00:00:00"},{"p":null}])"));
  EXPECT_EQ(rows(setup, "xf.dt.add", R"j({"column":"ts","amount":1,"unit":"Month"})j",
                 "SELECT CAST(ts AS VARCHAR) AS ts FROM out WHERE id = 2"),
            Json::parse(R"([{"ts":"2024-02-29 10:07:30"}])"));
  EXPECT_EQ(rows(setup, "xf.dt.epoch", R"j({"column":"s","mode":"from"})j",
                 "SELECT CAST(s_timestamp AS VARCHAR) AS v FROM out ORDER BY id"),
            Json::parse(R"([{"v":"1970-01-02 00:00:00"},{"v":"1970-01-01 00:00:00"}])"));
  EXPECT_EQ(rows(setup, "xf.dt.diff", R"j({"startColumn":"ts","endColumn":"ts","unit":"hour"})j",
                 "SELECT date_diff FROM out WHERE id = 1"),
            Json::parse(R"([{"date_diff":0}])"));
  EXPECT_EQ(rows(setup, "xf.dt.extract", R"j({"column":"ts","unit":"year","outputColumn":"y"})j",
                 "SELECT y FROM out ORDER BY id"),
            Json::parse(R"([{"y":1969},{"y":2024}])"));
}

TEST_F(ColumnRun, JsonOperations) {
  const std::string setup =
      "CREATE TABLE t AS SELECT * FROM (VALUES (1, 'x', '{\"a\":1,\"b\":{\"c\":2}}', '{\"b\":null,\"d\":3}'), "
      "(1, 'y', '{\"a\":5}', '{}'), (2, 'z', '{\"a\":7}', '{}')) v(g, name, j, k);";
  EXPECT_EQ(rows(setup, "xf.json.path", R"j({"column":"j","path":"$.b.c","outputColumn":"c"})j",
                 "SELECT CAST(c AS VARCHAR) AS c FROM out WHERE name = 'x'"),
            Json::parse(R"([{"c":"2"}])"));
  EXPECT_EQ(rows(setup, "xf.json.merge", R"j({"column":"j","secondColumn":"k"})j",
                 "SELECT CAST(merged AS VARCHAR) AS m FROM out WHERE name = 'x'"),
            Json::parse(R"([{"m":"{\"a\":1,\"d\":3}"}])"));
  EXPECT_EQ(rows(setup, "xf.json.array_agg", R"j({"column":"name","groupBy":["g"]})j",
                 "SELECT g, CAST(name_array AS VARCHAR) AS a FROM out ORDER BY g"),
            Json::parse(R"([{"g":1,"a":"[\"x\",\"y\"]"},{"g":2,"a":"[\"z\"]"}])"));
  EXPECT_EQ(rows("CREATE TABLE t AS SELECT 1 AS id, {'p': 1, 'q': {'r': 2}} AS s;", "xf.json.flatten",
                 R"j({"column":"s"})j", "SELECT * FROM out"),
            Json::parse(R"([{"id":1,"p":1,"q":{"r":2}}])"));
  EXPECT_EQ(rows("CREATE TABLE t AS SELECT 1 AS id, {'p': 1, 'q': {'r': 2}} AS s;", "xf.json.flatten",
                 R"j({"column":"s","recursive":true})j", "SELECT * FROM out"),
            Json::parse(R"([{"p":1,"r":2,"id":1}])"));
  // The struct column has the input relation's name: its fields come out, not the input's
  // columns (`"s".*` alone would name the table s). Names fold case in DuckDB.
  const std::string same_name = "CREATE TABLE s AS SELECT 1 AS id, {'p': 1, 'q': {'r': 2}} AS s;";
  for (const char* column : {"s", "S"}) {
    EXPECT_EQ(rows(same_name, "xf.json.flatten", (std::string(R"j({"column":")j") + column + "\"}").c_str(),
                   "SELECT * FROM out", {{"main", {"s"}}}),
              Json::parse(R"([{"id":1,"p":1,"q":{"r":2}}])"))
        << column;
  }
  EXPECT_EQ(rows(same_name, "xf.json.flatten", R"j({"column":"s","recursive":true})j", "SELECT * FROM out",
                 {{"main", {"s"}}}),
            Json::parse(R"([{"p":1,"r":2,"id":1}])"));
}

TEST_F(ColumnRun, ArrayOperations) {
  const std::string setup =
      "CREATE TABLE t AS SELECT * FROM (VALUES (1, [3, 1, 3]), (2, []::INTEGER[]), (3, NULL::INTEGER[])) v(id, l);";
  // Empty and NULL lists still give one row each, with a NULL element.
  EXPECT_EQ(rows(setup, "xf.arr.explode", R"j({"column":"l"})j", "SELECT id, l FROM out ORDER BY id, l"),
            Json::parse(R"([{"id":1,"l":1},{"id":1,"l":3},{"id":1,"l":3},{"id":2,"l":null},{"id":3,"l":null}])"));
  EXPECT_EQ(rows(setup, "xf.arr.element", R"j({"column":"l","index":-1,"outputColumn":"last"})j",
                 "SELECT last FROM out WHERE id = 1"),
            Json::parse(R"([{"last":3}])"));
  EXPECT_EQ(rows(setup, "xf.arr.contains", R"j({"column":"l","value":" 3 "})j",
                 "SELECT l_contains AS c FROM out ORDER BY id"),
            Json::parse(R"([{"c":true},{"c":false},{"c":false}])"));
  EXPECT_EQ(rows(setup, "xf.arr.length", R"j({"column":"l"})j", "SELECT l_length AS n FROM out ORDER BY id"),
            Json::parse(R"([{"n":3},{"n":0},{"n":null}])"));
  EXPECT_EQ(rows("CREATE TABLE t AS SELECT * FROM (VALUES ('a', 2), ('a', 1), ('b', 5)) v(g, v);", "xf.arr.collect",
                 R"j({"valueColumn":"v","groupBy":"g"})j", "SELECT * FROM out ORDER BY g"),
            Json::parse(R"([{"g":"a","items":[1,2]},{"g":"b","items":[5]}])"));
}

TEST_F(ColumnRun, ReorderCountAndGeneratedColumns) {
  const std::string setup = "CREATE TABLE t AS SELECT 1 AS a, 'x' AS b, 2.5 AS c;";
  EXPECT_EQ(query("xf.reorder", R"j({"columns":["c","a"]})j"), R"(SELECT "c", "a", * EXCLUDE ("c", "a") FROM "t")");
  auto reordered = run(setup, query("xf.reorder", R"j({"columns":["c","a"]})j"),
                       "SELECT string_agg(column_name, ',' ORDER BY ordinal_position) AS cols FROM "
                       "information_schema.columns WHERE table_name = 'out'");
  EXPECT_NE(reordered.out.find("c,a,b"), std::string::npos) << reordered.out << reordered.err;
  EXPECT_EQ(rows("CREATE TABLE t (a INTEGER);", "xf.count", "{}"), Json::parse(R"([{"row_count":0}])"));
  EXPECT_EQ(rows(setup, "xf.row_hash", R"j({"columns":["a","b"]})j",
                 "SELECT _row_hash = md5('1||x') AS same FROM out"),
            Json::parse(R"([{"same":true}])"));
  EXPECT_EQ(rows(setup, "xf.audit", R"j({"source":"crm's","loadedAt":false})j", "SELECT _source FROM out"),
            Json::parse(R"([{"_source":"crm's"}])"));
  EXPECT_EQ(rows("CREATE TABLE t AS SELECT 1 AS a; CREATE TABLE l AS SELECT * FROM (VALUES (1), (2)) v(b);",
                 "xf.join.cross", "{}", "SELECT count(*) AS n FROM out", {{"main", {"t"}}, {"lookup", {"l"}}}),
            Json::parse(R"([{"n":2}])"));
}

}  // namespace
}  // namespace sorbel
