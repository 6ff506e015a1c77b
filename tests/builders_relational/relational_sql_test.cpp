// The exact SQL each relational component builds from its properties, through build_node_sql,
// and the author-facing errors.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/builders/node_sql.h"
#include "tests/builders_relational/relational_inputs.h"

namespace sorbel {
namespace {

using testing_util::kMain;
const NodeInputs kNone{};
// Each entry pairs a port name with the relation wired to it, so the expected SQL reads from "a"
// first and "b" second. The set operations take their operands from these numbered ports, and for
// EXCEPT the order decides the result: "a" EXCEPT "b" keeps rows of "a".
const NodeInputs kTwo{{"main_1", {"a"}}, {"main_2", {"b"}}};
// Three operands show how the by-name form of INTERSECT grows. The first relation stays as it is,
// while "b" and "c" are each wrapped as the empty selection from "a" (WHERE false) UNION ALL BY
// NAME the operand. The empty branch adds no rows but puts the columns of "a" first, so the set
// operation, which matches columns by position, lines up columns of the same name. Each wrapper
// refers back to the first relation, not to its neighbour.
const NodeInputs kThree{{"main_1", {"a"}}, {"main_2", {"b"}}, {"main_3", {"c"}}};

// One row of the tables below, an aggregate that ok() and err() fill by position. The first three
// members have the same type, so swapping two of them here without changing both helpers would
// still compile and would send, for example, the component id to the JSON parser.
struct SqlCase {
  // Used as the last part of the gtest test name and as the printed form of the row. The pointer
  // is not owned: the rows pass string literals, which outlive the copies gtest keeps, whereas the
  // c_str() of a temporary would dangle by the time the test runs.
  const char* name;
  // The component id given to build_node_sql. It can supply defaults as well as choose the
  // builder: xf.rank with only an orderBy yields RANK() and an output column "rank", yet the same
  // id with "function": "lead" yields LEAD("v", 1) and a column "lead". Several ids may share one
  // result, as ctl.merge gives the same SQL as xf.unionall for the same inputs.
  const char* id;
  // The node's properties as JSON text, "{}" for a node left at its defaults. Most rows use the
  // raw string delimiter ~ because the content often holds a parenthesis followed by a quote, as
  // in "decimal(10, 2)", which would end a plain R"( literal early. Backslashes in a raw string
  // reach the JSON parser untouched; in the one ordinary literal, \\t becomes the JSON escape \t,
  // a tab, and the sort key around it collapses to "first name".
  const char* props;
  // Each row holds its own copy of the wiring. Rows that leave it out get kMain, whose relation
  // appears as "t" in the expected SQL.
  NodeInputs inputs;
  // Chooses which side of the result the test reads: true means SQL must come back, false means an
  // error must. A property that is tolerated and replaced by a default therefore belongs in an ok
  // row, such as an xf.ntile with "ntileBuckets": "3", which builds NTILE(4), while the number 0
  // there is refused and belongs in an err row.
  bool ok;
  // Compared whole, so spacing, keyword case and quoting all count: the generated row_count alias
  // is expected without quotes, but "count_all" with them. Names are quoted as identifiers with
  // inner double quotes doubled (a"x becomes "a""x"), and text values are quoted with inner single
  // quotes doubled (it's becomes 'it''s').
  std::string text;  // the SQL, or the error text
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the same namespace
// as SqlCase. Without it gtest would print the row as raw bytes, pointers included, which says
// nothing about the case and can change from run to run.
void PrintTo(const SqlCase& c, std::ostream* os) { *os << c.name; }

// Builds a row that expects SQL. The inputs come last so that the common single-input row can omit
// them; the default is evaluated at each call and copied into the parameter. Rows built this way
// also record what is silently accepted: xf.topn with "count": "25" and "limit": 7 gives LIMIT 7,
// because the text is passed over and the next key is used, and a negative xf.skip count falls
// back to OFFSET 100.
SqlCase ok(const char* name, const char* id, const char* props, std::string sql,
           NodeInputs inputs = kMain) {
  // Both moved values are by-value parameters, so moving from them leaves kMain, kTwo and the
  // other shared constants intact for later rows. The braces follow the member order of SqlCase,
  // which is why the inputs, last among the parameters, stand fourth here.
  return {name, id, props, std::move(inputs), true, std::move(sql)};
}
// Builds a row that expects a failure, with the exact text the author of the node would see.
// Errors inside a list count entries from 1: for the xf.addcol list [{"name": "a", ...}, 5] the
// message names entry 2. Where the entry has a usable name the message adds it, as in entry 2
// ('b').
SqlCase err(const char* name, const char* id, const char* props, std::string text,
            NodeInputs inputs = kMain) {
  // The false here is the only difference from ok() in the row that results; it makes the test
  // read text as the expected error instead of the expected SQL.
  return {name, id, props, std::move(inputs), false, std::move(text)};
}

// The fixture holds no state, so the rows are independent and can run in any order or singly
// through a filter. The tables further down all instantiate this one suite, each under its own
// prefix, which must stay unique among them. A new component needs rows in a table, not a new test
// body.
class RelationalSql : public testing::TestWithParam<SqlCase> {};

// Runs once for each row of each table. Only texts are compared and the SQL is never executed
// here, so a row shows what is built, not that a database accepts it. For that reason a relation
// or column named in a row, such as "t" or "amount", need not exist anywhere.
TEST_P(RelationalSql, Builds) {
  // A reference is enough: gtest keeps the parameter alive for the whole run of the test, and
  // nothing below changes it.
  const SqlCase& c = GetParam();
  // Parsing first keeps the JSON types, and the builders tell them apart: "pureSql": true returns
  // the SQL bare, while the text "true" still wraps it in WITH input AS (...). For
  // xf.approx.quantile the number 0.95 is used and names the column v_q95, since 0.95 times 100 is
  // 95; 0.999 gives 99.9, rounded to v_q100; the text "0.9" and the out-of-range 1.5 both fall
  // back to 0.5 and v_q50. The last two arguments are the same for every row, so the tables cover
  // no other values of them.
  auto sql = build_node_sql(c.id, Json::parse(c.props), c.inputs, {}, false);
  // The two branches must stay exclusive, because the result carries either SQL or an error, and
  // reading the side it doesn't hold is invalid.
  if (c.ok) {
    // The streamed error() is evaluated only when the assertion fails, which is exactly when an
    // error is there to read. ASSERT leaves the test body at once, so the dereference on the next
    // line is never reached without a value; EXPECT would carry on into it.
    ASSERT_TRUE(sql.has_value()) << sql.error();
    // An exact match also pins rules that a looser check would miss. Key order decides: xf.cast
    // with "casts": [] ignores "columns" and passes the table through, while xf.rename with
    // "renames": [] goes on to "mapping". Splitting depends on the form: the sort text "amount
    // desc, id" makes two keys, but the array item "a,b desc" makes the single key "a,b" DESC.
    // Direction words count only in xf.sort: xf.denserank with "s desc" orders by a column of that
    // whole name.
    EXPECT_EQ(*sql, c.text);
  } else {
    // The mirror of the other branch: *sql is evaluated only on failure, when a value is present,
    // and the message then shows the SQL that was built although the row expected a refusal.
    // Leaving the body here keeps error() from being read on a result that holds SQL.
    ASSERT_FALSE(sql.has_value()) << *sql;
    // The exact wording matters because it tells the author what to change. For xf.cast the
    // entries "amount" and " amount " are trimmed to the same name, so the message reports
    // 'amount' as appearing twice. Type and function texts that are more than a name are refused
    // and quoted back as given: 'int --' as a cast type, or 'sum(a)) FROM t; --' as an aggregate
    // function, while a full type such as decimal(10, 2) is accepted and upper-cased.
    EXPECT_EQ(sql.error(), c.text);
  }
}

// Replaces gtest's numeric suffixes, so a failure reads like Sort/RelationalSql.Builds/no_keys and
// adding a row does not renumber the others. gtest accepts only letters, digits and underscores
// here and stops at registration on a name repeated within one table. The same name in two tables
// is fine, as with no_input in both Sort and Casts, because the table prefix keeps them apart.
std::string name_of(const testing::TestParamInfo<SqlCase>& i) { return i.param.name; }

// ---- Set operations ----

INSTANTIATE_TEST_SUITE_P(
    SetOps, RelationalSql,
    testing::Values(
        ok("union_by_name", "xf.union", "{}", R"~(SELECT * FROM "a" UNION BY NAME SELECT * FROM "b")~", kTwo),
        ok("union_by_position", "xf.union", R"~({"matchBy": " Position "})~",
           R"~(SELECT * FROM "a" UNION SELECT * FROM "b")~", kTwo),
        ok("pos_is_not_position", "xf.union", R"~({"matchBy": "pos"})~",
           R"~(SELECT * FROM "a" UNION BY NAME SELECT * FROM "b")~", kTwo),
        ok("unionall_by_name", "xf.unionall", "{}",
           R"~(SELECT * FROM "a" UNION ALL BY NAME SELECT * FROM "b")~", kTwo),
        ok("unionall_by_position", "xf.unionall", R"~({"matchBy": "POSITION"})~",
           R"~(SELECT * FROM "a" UNION ALL SELECT * FROM "b")~", kTwo),
        ok("unionall_single", "xf.unionall", "{}", R"~(SELECT * FROM "a")~", NodeInputs{{"main_1", {"a"}}}),
        err("union_none", "xf.union", "{}", "Union needs at least one input", kNone),
        // Ports in byte order: main_10 sorts before main_2.
        ok("union_port_order", "xf.unionall", R"~({"matchBy": "position"})~",
           R"~(SELECT * FROM "a" UNION ALL SELECT * FROM "j" UNION ALL SELECT * FROM "b")~",
           NodeInputs{{"main_1", {"a"}}, {"main_2", {"b"}}, {"main_10", {"j"}}}),
        err("except_one_input", "xf.except", "{}", "EXCEPT needs two inputs", NodeInputs{{"main_1", {"a"}}}),
        err("intersect_one_input", "xf.intersect", "{}", "INTERSECT needs two inputs",
            NodeInputs{{"main_1", {"a"}}}),
        ok("intersect_by_name", "xf.intersect", "{}",
           R"~(SELECT * FROM "a" INTERSECT SELECT * FROM (SELECT * FROM "a" WHERE false UNION ALL BY NAME SELECT * FROM "b") INTERSECT SELECT * FROM (SELECT * FROM "a" WHERE false UNION ALL BY NAME SELECT * FROM "c"))~",
           kThree),
        ok("except_by_position", "xf.except", R"~({"matchBy": "position"})~",
           R"~(SELECT * FROM "a" EXCEPT SELECT * FROM "b")~", kTwo),
        ok("quote_in_relation", "xf.union", "{}", R"~(SELECT * FROM "a""x" UNION BY NAME SELECT * FROM "b")~",
           NodeInputs{{"main_1", {"a\"x"}}, {"main_2", {"b"}}}),
        ok("merge_is_unionall", "ctl.merge", "{}", R"~(SELECT * FROM "a" UNION ALL BY NAME SELECT * FROM "b")~",
           kTwo),
        err("merge_none", "ctl.merge", "{}", "Union needs at least one input", kNone)),
    name_of);

// ---- Added columns ----

INSTANTIATE_TEST_SUITE_P(
    AddedColumns, RelationalSql,
    testing::Values(
        ok("single_typed", "xf.addcol", R"~({"name": "total", "expression": "amount * 1.08", "type": "float64"})~",
           R"~(SELECT *, TRY_CAST((amount * 1.08) AS DOUBLE) AS "total" FROM "t")~"),
        ok("single_untyped", "xf.coalesce", R"~({"name": "total", "expression": " amount * 1.08 "})~",
           R"~(SELECT *, (amount * 1.08) AS "total" FROM "t")~"),
        ok("empty_list_falls_back", "xf.addcol",
           R"~({"columns": [], "name": "x", "expression": "1"})~", R"~(SELECT *, (1) AS "x" FROM "t")~"),
        ok("columns_as_json_text", "xf.addcol",
           R"~({"columns": " [{\"name\": \"a\", \"expression\": \"x + 1\", \"type\": \"int64\"}] ", "additions": [{"name": "z", "expression": "2"}]})~",
           R"~(SELECT *, TRY_CAST((x + 1) AS BIGINT) AS "a" FROM "t")~"),
        ok("additions_as_json_text", "xf.addcol", R"~({"additions": "[{\"name\": \"z\", \"expr\": \"2\"}]"})~",
           R"~(SELECT *, (2) AS "z" FROM "t")~"),
        ok("blank_text_columns_hides_additions", "xf.addcol",
           R"~({"columns": " ", "additions": [{"name": "z", "expression": "2"}], "name": "x", "expr": "1"})~",
           R"~(SELECT *, (1) AS "x" FROM "t")~"),
        err("text_columns_not_an_array", "xf.addcol", R"~({"columns": "a", "name": "x", "expr": "1"})~",
            "Add Column: columns: the text is not a JSON array of objects (expected value at line 1 column 1)"),
        err("text_additions_an_object", "xf.addcol", R"~({"additions": "{\"name\": \"a\"}"})~",
            "Add Column: additions: the text is not a JSON array of objects (it holds no array)"),
        err("columns_an_object", "xf.addcol", R"~({"columns": {"name": "a", "expression": "1"}})~",
            "Add Column: columns: expected a JSON array of objects"),
        ok("additions_list", "xf.addcol", R"~({"additions": [{"name": "z", "expression": "2"}]})~",
           R"~(SELECT *, (2) AS "z" FROM "t")~"),
        err("entry_not_a_record", "xf.addcol", R"~({"columns": [{"name": "a", "expression": "1"}, 5]})~",
            "Add Column: columns: entry 2 is not an object"),
        err("entry_without_name", "xf.addcol", R"~({"columns": [{"expression": "1"}]})~",
            "Add Column: columns: entry 1 names no column (give \"name\" as a text)"),
        err("entry_without_expression", "xf.addcol", R"~({"columns": [{"name": "a", "expression": "1"}, {"name": "b"}]})~",
            "Add Column: columns: entry 2 ('b') has no expression (give \"expression\" as a text)"),
        ok("entry_types", "xf.addcol",
           R"~({"columns": [{"name": "a", "expr": "x", "type": " int64 "}, {"name": "b", "expression": " y ", "type": ""}, {"name": "c", "expression": "z", "type": "string"}]})~",
           R"~(SELECT *, TRY_CAST((x) AS BIGINT) AS "a", ( y ) AS "b", TRY_CAST((z) AS VARCHAR) AS "c" FROM "t")~"),
        err("expression_key_hides_expr", "xf.addcol", R"~({"columns": [{"name": "a", "expression": 3, "expr": "x"}]})~",
            "Add Column: columns: entry 1 ('a') has no expression (give \"expression\" as a text)"),
        ok("fail_is_strict", "xf.addcol", R"~({"onError": "fail", "name": "a", "expression": "x", "type": "int"})~",
           R"~(SELECT *, CAST((x) AS INTEGER) AS "a" FROM "t")~"),
        ok("FAIL_is_not_fail", "xf.addcol", R"~({"onError": "FAIL", "name": "a", "expression": "x", "type": "int"})~",
           R"~(SELECT *, TRY_CAST((x) AS INTEGER) AS "a" FROM "t")~"),
        ok("full_type_passes", "xf.addcol", R"~({"name": "a", "expression": "x", "type": "decimal(10, 2)"})~",
           R"~(SELECT *, TRY_CAST((x) AS DECIMAL(10, 2)) AS "a" FROM "t")~"),
        err("type_not_a_type", "xf.addcol", R"~({"name": "a", "expression": "x", "type": "int) AS a FROM t; --"})~",
            "Add Column 'a': the type 'int) AS a FROM t; --' is not a DuckDB type name"),
        err("blank_expression", "xf.addcol", R"~({"name": "total", "expression": "   "})~",
            "Add Column 'total' has no expression; enter one (e.g. amount * 1.08) or remove the node"),
        ok("blank_name_passes_through", "xf.addcol", R"~({"name": "  ", "expression": "1"})~",
           R"~(SELECT * FROM "t")~"),
        err("no_input", "xf.addcol", "{}", "missing main input", kNone)),
    name_of);

// ---- Sorting ----

INSTANTIATE_TEST_SUITE_P(
    Sort, RelationalSql,
    testing::Values(
        ok("two_text_keys", "xf.sort", R"~({"orderBy": "amount desc, id"})~",
           R"~(SELECT * FROM "t" ORDER BY "amount" DESC, "id" ASC)~"),
        ok("nulls_first_any_case", "xf.sort", R"~({"orderBy": "a DESC Nulls FIRST, b nulls last"})~",
           R"~(SELECT * FROM "t" ORDER BY "a" DESC NULLS FIRST, "b" ASC NULLS LAST)~"),
        ok("two_words_are_a_column", "xf.sort", R"~({"orderBy": "nulls last"})~",
           R"~(SELECT * FROM "t" ORDER BY "nulls last" ASC)~"),
        ok("lone_desc_is_a_column", "xf.sort", R"~({"orderBy": "desc"})~", R"~(SELECT * FROM "t" ORDER BY "desc" ASC)~"),
        ok("inner_blanks_collapse", "xf.sort", "{\"orderBy\": \"  first \\t  name  desc\"}",
           R"~(SELECT * FROM "t" ORDER BY "first name" DESC)~"),
        ok("only_commas_then_single", "xf.sort", R"~({"orderBy": " , ,", "sortColumn": "x"})~",
           R"~(SELECT * FROM "t" ORDER BY "x" ASC NULLS LAST)~"),
        ok("no_keys", "xf.sort", R"~({"orderBy": " , "})~", R"~(SELECT * FROM "t")~"),
        ok("single_nulls_first", "xf.sort", R"~({"sortColumn": "x", "direction": "desc", "nullsLast": false})~",
           R"~(SELECT * FROM "t" ORDER BY "x" DESC NULLS FIRST)~"),
        ok("objects", "xf.sort",
           R"~({"orderBy": [{"column": "a"}, {"column": " b  c ", "direction": " DESC "}, {"column": "d", "direction": "descending", "nullsLast": true}]})~",
           R"~(SELECT * FROM "t" ORDER BY "a" ASC, "b  c" DESC, "d" ASC NULLS LAST)~"),
        ok("array_string_not_split", "xf.sort", R"~({"orderBy": ["a,b desc"]})~",
           R"~(SELECT * FROM "t" ORDER BY "a,b" DESC)~"),
        ok("list_as_text", "xf.sort", R"~({"orderBy": " [\"a desc\", {\"column\": \"b\"}]"})~",
           R"~(SELECT * FROM "t" ORDER BY "a" DESC, "b" ASC)~"),
        err("entry_a_number", "xf.sort", R"~({"orderBy": ["a", 7], "sortColumn": "x"})~",
            "Sort: orderBy: entry 2 names no column (give a column name, or an object with \"column\")"),
        err("object_without_a_text_column", "xf.sort", R"~({"orderBy": [{"column": 3}], "sortColumn": "x"})~",
            "Sort: orderBy: entry 1 names no column (give a column name, or an object with \"column\")"),
        err("orderBy_an_object", "xf.sort", R"~({"orderBy": {"column": "a"}})~", "Sort: orderBy: expected a JSON array"),
        ok("quote_doubled", "xf.sort", R"~({"orderBy": ["a\"b"]})~", R"~(SELECT * FROM "t" ORDER BY "a""b" ASC)~"),
        err("no_input", "xf.sort", "{}", "missing main input", kNone)),
    name_of);

// ---- Grouping ----

INSTANTIATE_TEST_SUITE_P(
    Grouping, RelationalSql,
    testing::Values(
        ok("count_all", "xf.groupby", R"~({"groupBy": ["k"], "aggregations": [{"column": "*"}, {}]})~",
           R"~(SELECT "k", COUNT(*) AS "count_all", COUNT(*) AS "count_all" FROM "t" GROUP BY "k")~"),
        ok("count_distinct", "xf.agg", R"~({"aggregations": [{"column": " c ", "function": "count_distinct"}]})~",
           R"~(SELECT COUNT(DISTINCT "c") AS "count_distinct_c" FROM "t")~"),
        ok("approx_count_distinct", "xf.agg", R"~({"aggregations": [{"column": "c", "function": "approx_count_distinct"}]})~",
           R"~(SELECT approx_count_distinct("c") AS "approx_count_distinct_c" FROM "t")~"),
        ok("func_and_output", "xf.groupby", R"~({"aggregations": [{"column": "p", "func": "avg", "output": "mean"}]})~",
           R"~(SELECT AVG("p") AS "mean" FROM "t")~"),
        ok("function_key_hides_func", "xf.groupby", R"~({"aggregations": [{"column": "*", "function": 3, "func": "max"}]})~",
           R"~(SELECT COUNT(*) AS "count_all" FROM "t")~"),
        err("non_object_entry", "xf.groupby", R"~({"aggregations": [{"column": "*"}, 5]})~",
            "Aggregation: aggregations: entry 2 is not an object"),
        ok("list_as_text", "xf.groupby", R"~({"groupBy": ["k"], "aggregations": "[{\"column\": \"p\", \"function\": \"sum\"}]"})~",
           R"~(SELECT "k", SUM("p") AS "sum_p" FROM "t" GROUP BY "k")~"),
        err("column_without_function", "xf.groupby", R"~({"aggregations": [{"column": " amount "}, {"function": "x y"}]})~",
            "Aggregation on column 'amount' needs a function (sum, avg, min, max, count, count_distinct, ...)"),
        err("function_not_a_name", "xf.groupby",
            R"~({"aggregations": [{"column": "a", "function": "sum(a)) FROM t; --"}]})~",
            "xf.groupby: the aggregations function 'sum(a)) FROM t; --' is not a plain function name (letters, digits and _ only)"),
        ok("nothing_is_row_count", "xf.groupby", "{}", R"~(SELECT COUNT(*) AS row_count FROM "t")~"),
        // A list given as a comma-separated text is the same list, as validate takes it.
        ok("groupkeys_text_is_the_list", "xf.groupby", R"~({"groupKeys": "a, b", "groupBy": ["c"]})~",
           R"~(SELECT "a", "b" FROM "t" GROUP BY "a", "b")~"),
        ok("groupkeys_empty_hides_groupby", "xf.groupby", R"~({"groupKeys": [], "groupBy": ["c"]})~",
           R"~(SELECT COUNT(*) AS row_count FROM "t")~"),
        ok("rollup", "xf.rollup", R"~({"groupBy": ["a", "b"], "aggregations": [{"column": "x", "function": "sum"}]})~",
           R"~(SELECT "a", "b", SUM("x") AS "sum_x" FROM "t" GROUP BY ROLLUP ("a", "b"))~"),
        ok("cube", "xf.cube", R"~({"groupBy": ["a"]})~", R"~(SELECT "a" FROM "t" GROUP BY CUBE ("a"))~"),
        ok("cube_without_keys", "xf.cube", "{}", R"~(SELECT COUNT(*) AS row_count FROM "t")~"),
        ok("blank_having_hides_having", "xf.groupby", R"~({"groupBy": ["a"], "havingClause": "  ", "having": "x"})~",
           R"~(SELECT "a" FROM "t" GROUP BY "a")~"),
        ok("having_fallback", "xf.groupby", R"~({"groupBy": ["a"], "having": " COUNT(*) > 1 "})~",
           R"~(SELECT "a" FROM "t" GROUP BY "a" HAVING (COUNT(*) > 1))~"),
        err("no_input", "xf.rollup", "{}", "missing main input", kNone),
        ok("quantile_default", "xf.approx.quantile", R"~({"column": "v"})~",
           R"~(SELECT approx_quantile("v", 0.5) AS "v_q50" FROM "t")~"),
        ok("quantile_grouped", "xf.approx.quantile", R"~({"column": "v", "quantile": 0.95, "groupBy": ["g", "h"]})~",
           R"~(SELECT "g", "h", approx_quantile("v", 0.95) AS "v_q95" FROM "t" GROUP BY "g", "h")~"),
        ok("quantile_out_of_range", "xf.approx.quantile", R"~({"column": "v", "quantile": 1.5})~",
           R"~(SELECT approx_quantile("v", 0.5) AS "v_q50" FROM "t")~"),
        ok("quantile_text", "xf.approx.quantile", R"~({"column": "v", "quantile": "0.9"})~",
           R"~(SELECT approx_quantile("v", 0.5) AS "v_q50" FROM "t")~"),
        ok("quantile_zero_and_one", "xf.approx.quantile", R"~({"column": "v", "quantile": 0, "outputColumn": "lo"})~",
           R"~(SELECT approx_quantile("v", 0) AS "lo" FROM "t")~"),
        ok("quantile_tiny", "xf.approx.quantile", R"~({"column": "v", "quantile": 0.0000001})~",
           R"~(SELECT approx_quantile("v", 0.0000001) AS "v_q0" FROM "t")~"),
        ok("quantile_rounds_name", "xf.approx.quantile", R"~({"column": "v", "quantile": 0.999})~",
           R"~(SELECT approx_quantile("v", 0.999) AS "v_q100" FROM "t")~"),
        err("quantile_no_column", "xf.approx.quantile", R"~({"column": ""})~", "Approx Quantile needs a column"),
        err("quantile_no_input", "xf.approx.quantile", "{}", "xf.approx.quantile is missing its input connection",
            kNone)),
    name_of);

// ---- Window aggregates ----

INSTANTIATE_TEST_SUITE_P(
    WindowAggregates, RelationalSql,
    testing::Values(
        ok("aggwin_defaults", "xf.aggwin", "{}", R"~(SELECT *, SUM(*) OVER () AS "sum_all" FROM "t")~"),
        ok("aggwin_count", "xf.aggwin", R"~({"function": "count"})~", R"~(SELECT *, COUNT(*) OVER () AS "count_all" FROM "t")~"),
        ok("aggwin_partition_order", "xf.aggwin",
           R"~({"function": "avg", "column": "price", "partitionBy": "g, h", "orderBy": ["d"]})~",
           R"~(SELECT *, AVG("price") OVER (PARTITION BY "g", "h" ORDER BY "d" ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING) AS "avg_price" FROM "t")~"),
        ok("aggwin_only_order", "xf.aggwin", R"~({"orderBy": "d", "outputName": "s"})~",
           R"~(SELECT *, SUM(*) OVER (ORDER BY "d" ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING) AS "s" FROM "t")~"),
        err("aggwin_function_not_a_name", "xf.aggwin", R"~({"function": "sum(x) OVER (); --"})~",
            "xf.aggwin: the function 'sum(x) OVER (); --' is not a plain function name (letters, digits and _ only)"),
        err("aggwin_no_input", "xf.aggwin", "{}", "xf.aggwin is missing its input connection", kNone),
        ok("cumulative_default", "xf.cumulative", R"~({"column": "amount", "orderBy": "d"})~",
           R"~(SELECT *, sum("amount") OVER (ORDER BY "d" ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS "amount_running_sum" FROM "t")~"),
        ok("cumulative_median_is_sum", "xf.cumulative", R"~({"column": "a", "orderBy": "d", "function": "MEDIAN"})~",
           R"~(SELECT *, sum("a") OVER (ORDER BY "d" ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS "a_running_sum" FROM "t")~"),
        ok("cumulative_avg_partition", "xf.cumulative",
           R"~({"column": "a", "orderBy": "d", "function": "AVG", "partitionBy": ["g"], "outputColumn": "r"})~",
           R"~(SELECT *, avg("a") OVER (PARTITION BY "g" ORDER BY "d" ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS "r" FROM "t")~"),
        ok("cumulative_partition_text", "xf.cumulative", R"~({"column": "a", "orderBy": "d", "partitionBy": "g"})~",
           R"~(SELECT *, sum("a") OVER (PARTITION BY "g" ORDER BY "d" ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS "a_running_sum" FROM "t")~"),
        err("cumulative_no_column", "xf.cumulative", R"~({"orderBy": "d"})~", "Cumulative needs a column"),
        err("cumulative_no_order", "xf.cumulative", R"~({"column": "a"})~", "Cumulative needs an orderBy column"),
        err("cumulative_no_input", "xf.cumulative", "{}", "xf.cumulative is missing its input connection", kNone)),
    name_of);

// ---- Ranking and window functions ----

INSTANTIATE_TEST_SUITE_P(
    Ranking, RelationalSql,
    testing::Values(
        ok("rank_from_id", "xf.rank", R"~({"orderBy": "s"})~", R"~(SELECT *, RANK() OVER (ORDER BY "s") AS "rank" FROM "t")~"),
        ok("function_wins", "xf.rank", R"~({"function": "lead", "targetColumn": "v", "orderBy": "s"})~",
           R"~(SELECT *, LEAD("v", 1) OVER (ORDER BY "s") AS "lead" FROM "t")~"),
        ok("rownum_partitioned", "xf.rownum", R"~({"partitionBy": ["g"], "orderBy": "a, b", "outputName": "n"})~",
           R"~(SELECT *, ROW_NUMBER() OVER (PARTITION BY "g" ORDER BY "a", "b") AS "n" FROM "t")~"),
        ok("denserank", "xf.denserank", R"~({"orderBy": "s desc"})~",
           R"~(SELECT *, DENSE_RANK() OVER (ORDER BY "s desc") AS "denserank" FROM "t")~"),
        ok("lag_offset_zero", "xf.lag", R"~({"targetColumn": "v", "orderBy": "s", "offset": 0})~",
           R"~(SELECT *, LAG("v", 0) OVER (ORDER BY "s") AS "lag" FROM "t")~"),
        ok("lag_bad_offset", "xf.lag", R"~({"targetColumn": "v", "orderBy": "s", "offset": 2.5})~",
           R"~(SELECT *, LAG("v", 1) OVER (ORDER BY "s") AS "lag" FROM "t")~"),
        ok("first_whole_frame", "xf.first", R"~({"targetColumn": "v", "orderBy": "s"})~",
           R"~(SELECT *, FIRST_VALUE("v") OVER (ORDER BY "s" ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING) AS "first" FROM "t")~"),
        ok("last_whole_frame", "xf.last", R"~({"targetColumn": "v", "orderBy": "s"})~",
           R"~(SELECT *, LAST_VALUE("v") OVER (ORDER BY "s" ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING) AS "last" FROM "t")~"),
        ok("ntile_default", "xf.ntile", R"~({"orderBy": "s"})~", R"~(SELECT *, NTILE(4) OVER (ORDER BY "s") AS "ntile" FROM "t")~"),
        ok("ntile_buckets", "xf.ntile", R"~({"orderBy": "s", "buckets": 3})~",
           R"~(SELECT *, NTILE(3) OVER (ORDER BY "s") AS "ntile" FROM "t")~"),
        ok("ntile_text_hides_buckets", "xf.ntile", R"~({"orderBy": "s", "ntileBuckets": "3", "buckets": 3})~",
           R"~(SELECT *, NTILE(4) OVER (ORDER BY "s") AS "ntile" FROM "t")~"),
        err("ntile_zero", "xf.ntile", R"~({"orderBy": "s", "ntileBuckets": 0})~", "NTILE needs a bucket count of at least 1"),
        err("capital_function", "xf.rank", R"~({"function": "ROWNUM", "orderBy": "s"})~", "Unknown window function 'ROWNUM'"),
        err("lead_needs_target_first", "xf.lead", R"~({"targetColumn": ""})~", "Window function 'lead' needs a target column"),
        err("needs_order", "xf.rownum", "{}",
            "Window function 'rownum' needs at least one Order By column (otherwise the result has no defined order)"),
        err("window_no_input", "xf.rank", "{}", "window: missing main input", kNone),
        ok("rank_filter_defaults", "xf.rank.filter", R"~({"orderBy": "s", "n": 0})~",
           R"~(SELECT * EXCLUDE (_sorbel_rank) FROM (SELECT u.*, row_number() OVER (ORDER BY "s" DESC) AS _sorbel_rank FROM "t" u) WHERE _sorbel_rank <= 10)~"),
        ok("rank_filter_asc_partition", "xf.rank.filter", R"~({"orderBy": "s", "n": 3, "desc": "FALSE", "partitionBy": ["g"]})~",
           R"~(SELECT * EXCLUDE (_sorbel_rank) FROM (SELECT u.*, row_number() OVER (PARTITION BY "g" ORDER BY "s" ASC) AS _sorbel_rank FROM "t" u) WHERE _sorbel_rank <= 3)~"),
        ok("rank_filter_text_no_is_desc", "xf.rank.filter", R"~({"orderBy": "s", "n": -5, "desc": "no", "partitionBy": "g"})~",
           R"~(SELECT * EXCLUDE (_sorbel_rank) FROM (SELECT u.*, row_number() OVER (PARTITION BY "g" ORDER BY "s" DESC) AS _sorbel_rank FROM "t" u) WHERE _sorbel_rank <= 10)~"),
        ok("rank_filter_zero_text_is_asc", "xf.rank.filter", R"~({"orderBy": "s", "desc": "0"})~",
           R"~(SELECT * EXCLUDE (_sorbel_rank) FROM (SELECT u.*, row_number() OVER (ORDER BY "s" ASC) AS _sorbel_rank FROM "t" u) WHERE _sorbel_rank <= 10)~"),
        err("rank_filter_array_order", "xf.rank.filter", R"~({"orderBy": ["s"]})~", "Rank Filter needs an orderBy column"),
        err("rank_filter_no_input", "xf.rank.filter", "{}", "xf.rank.filter is missing its input connection", kNone)),
    name_of);

// ---- Fills ----

INSTANTIATE_TEST_SUITE_P(
    Fills, RelationalSql,
    testing::Values(
        ok("forward", "xf.fill_forward", R"~({"column": "v", "orderBy": "d"})~",
           R"~(SELECT * REPLACE (last_value("v" IGNORE NULLS) OVER (ORDER BY "d" ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW) AS "v") FROM "t")~"),
        ok("backward_partitioned", "xf.fill_backward", R"~({"column": "v", "orderBy": "d", "partitionBy": ["g"]})~",
           R"~(SELECT * REPLACE (first_value("v" IGNORE NULLS) OVER (PARTITION BY "g" ORDER BY "d" ROWS BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING) AS "v") FROM "t")~"),
        err("forward_no_column", "xf.fill_forward", R"~({"orderBy": "d"})~", "Forward Fill needs a column"),
        err("backward_no_order", "xf.fill_backward", R"~({"column": "v"})~", "Backward Fill needs an orderBy column"),
        err("forward_no_input", "xf.fill_forward", "{}", "xf.fill_forward is missing its input connection", kNone),
        ok("constant_number", "xf.fill_constant", R"~({"column": "v", "value": 0})~",
           R"~(SELECT * REPLACE (COALESCE("v", 0) AS "v") FROM "t")~"),
        ok("constant_number_text", "xf.fill_constant", R"~({"column": "v", "value": " 007 "})~",
           R"~(SELECT * REPLACE (COALESCE("v", 007) AS "v") FROM "t")~"),
        ok("constant_exponent_text", "xf.fill_constant", R"~({"column": "v", "value": "1e3"})~",
           R"~(SELECT * REPLACE (COALESCE("v", 1e3) AS "v") FROM "t")~"),
        ok("constant_inf_is_text", "xf.fill_constant", R"~({"column": "v", "value": "inf"})~",
           R"~(SELECT * REPLACE (COALESCE("v", 'inf') AS "v") FROM "t")~"),
        ok("constant_nan_is_text", "xf.fill_constant", R"~({"column": "v", "value": "NaN"})~",
           R"~(SELECT * REPLACE (COALESCE("v", 'NaN') AS "v") FROM "t")~"),
        ok("constant_text_quoted", "xf.fill_constant", R"~({"column": "v", "value": " it's "})~",
           R"~(SELECT * REPLACE (COALESCE("v", 'it''s') AS "v") FROM "t")~"),
        ok("constant_blank_text", "xf.fill_constant", R"~({"column": "v", "value": "  "})~",
           R"~(SELECT * REPLACE (COALESCE("v", '') AS "v") FROM "t")~"),
        ok("constant_false", "xf.fill_constant", R"~({"column": "v", "value": false})~",
           R"~(SELECT * REPLACE (COALESCE("v", false) AS "v") FROM "t")~"),
        err("constant_null", "xf.fill_constant", R"~({"column": "v", "value": null})~", "Fill Constant needs a value"),
        err("constant_array", "xf.fill_constant", R"~({"column": "v", "value": [1]})~", "Fill Constant needs a value"),
        err("constant_no_column", "xf.fill_constant", R"~({"value": 1})~", "Fill Constant needs a column")),
    name_of);

// ---- Casts ----

INSTANTIATE_TEST_SUITE_P(
    Casts, RelationalSql,
    testing::Values(
        ok("nothing_passes", "xf.cast", "{}", R"~(SELECT * FROM "t")~"),
        ok("columns_when_casts_absent", "xf.cast", R"~({"columns": [{"column": "a", "type": "Int"}]})~",
           R"~(SELECT * REPLACE (TRY_CAST("a" AS INTEGER) AS "a") FROM "t")~"),
        ok("empty_casts_hides_columns", "xf.cast", R"~({"casts": [], "columns": [{"column": "a", "type": "int"}]})~",
           R"~(SELECT * FROM "t")~"),
        ok("decimal_and_hugeint", "xf.cast",
           R"~({"casts": [{"column": "amount", "type": "Decimal"}, {"column": "b", "targetType": "hugeint"}]})~",
           R"~(SELECT * REPLACE (TRY_CAST("amount" AS DECIMAL(18,4)) AS "amount", TRY_CAST("b" AS HUGEINT) AS "b") FROM "t")~"),
        ok("date_format", "xf.cast", R"~({"casts": [{"column": "d", "type": "date", "format": " %d/%m/%Y "}]})~",
           R"~(SELECT * REPLACE (try_strptime("d", '%d/%m/%Y')::DATE AS "d") FROM "t")~"),
        ok("date_format_fail", "xf.cast", R"~({"casts": [{"column": "d", "type": "date", "format": "%d/%m/%Y", "onError": "fail"}]})~",
           R"~(SELECT * REPLACE (strptime("d", '%d/%m/%Y')::DATE AS "d") FROM "t")~"),
        ok("timestamptz", "xf.cast",
           R"~({"casts": [{"column": "a", "type": "timestamptz", "format": "%Y"}, {"column": "b", "type": "timestamptz"}]})~",
           R"~(SELECT * REPLACE (try_strptime("a", '%Y')::TIMESTAMP AS "a", TRY_CAST("b" AS TIMESTAMPTZ) AS "b") FROM "t")~"),
        ok("format_ignored_and_blank", "xf.cast",
           R"~({"casts": [{"column": "a", "type": "varchar", "format": "%Y"}, {"column": "b", "type": "date", "format": " "}]})~",
           R"~(SELECT * REPLACE (TRY_CAST("a" AS VARCHAR) AS "a", TRY_CAST("b" AS DATE) AS "b") FROM "t")~"),
        ok("entry_on_error", "xf.cast",
           R"~({"onError": "fail", "casts": [{"column": "a", "type": "int", "onError": "reject"}, {"column": "b", "type": "int"}]})~",
           R"~(SELECT * REPLACE (TRY_CAST("a" AS INTEGER) AS "a", CAST("b" AS INTEGER) AS "b") FROM "t")~"),
        err("duplicate", "xf.cast", R"~({"casts": [{"column": "amount"}, {"column": " amount "}]})~",
            "Cast: column 'amount' appears in two cast entries; remove one"),
        err("nameless_beside_a_named_one", "xf.cast", R"~({"casts": [{"column": "a", "type": "int"}, {"column": " "}]})~",
            "Cast: casts: entry 2 names no column (give \"column\" as a text)"),
        err("nameless_beside_the_node_column", "xf.cast", R"~({"casts": [{}], "column": " a ", "type": "timestamp"})~",
            "Cast: casts: entry 1 names no column (give \"column\" as a text)"),
        err("entry_not_a_record", "xf.cast", R"~({"casts": ["a"]})~", "Cast: casts: entry 1 is not an object"),
        ok("casts_as_text", "xf.cast", R"~({"casts": "[{\"column\": \"a\", \"type\": \"int\"}]"})~",
           R"~(SELECT * REPLACE (TRY_CAST("a" AS INTEGER) AS "a") FROM "t")~"),
        ok("node_column_default_string", "xf.cast", R"~({"column": "a", "onError": "fail"})~",
           R"~(SELECT * REPLACE (CAST("a" AS VARCHAR) AS "a") FROM "t")~"),
        ok("quotes_escaped", "xf.cast", R"~({"casts": [{"column": "a\"b", "type": "date", "format": "%d'%m"}]})~",
           R"~(SELECT * REPLACE (try_strptime("a""b", '%d''%m')::DATE AS "a""b") FROM "t")~"),
        err("number_target_type", "xf.cast", R"~({"casts": [{"column": "a", "targetType": 3, "type": "int"}]})~",
            "Cast: casts: entry 1 ('a') gives its targetType as something other than a text"),
        ok("nested_types", "xf.cast",
           R"~({"casts": [{"column": "a", "type": "struct(x integer, y varchar[])"}, {"column": "b", "type": "map(varchar, int)"}]})~",
           R"~(SELECT * REPLACE (TRY_CAST("a" AS STRUCT(X INTEGER, Y VARCHAR[])) AS "a", TRY_CAST("b" AS MAP(VARCHAR, INT)) AS "b") FROM "t")~"),
        err("type_injection", "xf.cast", R"~({"casts": [{"column": "a", "type": "int) AS a, (SELECT 1"}]})~",
            "Cast: the target type 'int) AS a, (SELECT 1' of column 'a' is not a DuckDB type name"),
        err("type_comment", "xf.cast", R"~({"column": "a", "type": "int --"})~",
            "Cast: the target type 'int --' of column 'a' is not a DuckDB type name"),
        err("no_input", "xf.cast", "{}", "missing main input", kNone)),
    name_of);

// ---- Renames and drops (inline; mapping files are in relational_rename_test.cpp) ----

INSTANTIATE_TEST_SUITE_P(
    RenameDrop, RelationalSql,
    testing::Values(
        ok("rename_inline", "xf.rename", R"~({"renames": [{"from": "a", "to": "b"}, {"source": "c", "target": "d"}]})~",
           R"~(SELECT "t".* EXCLUDE ("a", "c"), "t"."a" AS "b", "t"."c" AS "d" FROM "t")~"),
        ok("rename_mapping_when_renames_empty", "xf.rename",
           R"~({"renames": [], "mapping": [{"key": "x", "value": "y"}]})~",
           R"~(SELECT "t".* EXCLUDE ("x"), "t"."x" AS "y" FROM "t")~"),
        err("rename_entry_without_old_name", "xf.rename",
            R"~({"renames": [{"from": "", "to": "b"}], "mapping": [{"key": "x", "value": "y"}]})~",
            "Rename: renames: entry 1 does not name the column and its new name (give \"from\" and \"to\" as texts)"),
        ok("rename_list_as_text", "xf.rename", R"~({"columns": " [{\"source\": \"a\", \"target\": \"b\"}] "})~",
           R"~(SELECT "t".* EXCLUDE ("a"), "t"."a" AS "b" FROM "t")~"),
        ok("rename_renames_win", "xf.rename",
           R"~({"renames": [{"from": "a", "to": "b"}], "mapping": [{"key": "x", "value": "y"}]})~",
           R"~(SELECT "t".* EXCLUDE ("a"), "t"."a" AS "b" FROM "t")~"),
        ok("rename_nothing", "xf.rename", "{}", R"~(SELECT * FROM "t")~"),
        err("rename_no_input", "xf.rename", "{}", "missing main input", kNone),
        ok("drop", "xf.drop", R"~({"columns": ["a", "b\"c"]})~", R"~(SELECT * EXCLUDE ("a", "b""c") FROM "t")~"),
        ok("dropcol_empty_list", "xf.dropcol", R"~({"columns": [], "drop": ["a"]})~", R"~(SELECT * FROM "t")~"),
        ok("dropcol_text_columns", "xf.dropcol", R"~({"columns": "a, c", "drop": ["b"]})~",
           R"~(SELECT * EXCLUDE ("a", "c") FROM "t")~"),
        err("drop_no_input", "xf.dropcol", "{}", "missing main input", kNone)),
    name_of);

// ---- Row limits, code nodes, control steps ----

INSTANTIATE_TEST_SUITE_P(
    LimitsCodeControl, RelationalSql,
    testing::Values(
        ok("topn_default", "xf.topn", "{}", R"~(SELECT * FROM "t" LIMIT 100)~"),
        ok("skip_default", "xf.skip", "{}", R"~(SELECT * FROM "t" OFFSET 100)~"),
        ok("sample_default", "xf.sample", "{}", R"~(SELECT * FROM "t" USING SAMPLE 100 ROWS)~"),
        ok("topn_zero", "xf.topn", R"~({"count": 0})~", R"~(SELECT * FROM "t" LIMIT 0)~"),
        ok("count_text_ignored", "xf.topn", R"~({"count": "25", "limit": 7})~", R"~(SELECT * FROM "t" LIMIT 7)~"),
        ok("negative_ignored", "xf.skip", R"~({"count": -3})~", R"~(SELECT * FROM "t" OFFSET 100)~"),
        ok("topn_ordered", "xf.topn", R"~({"count": 5, "orderBy": "created_at, id"})~",
           R"~(SELECT * FROM "t" ORDER BY "created_at", "id" LIMIT 5)~"),
        ok("sample_ignores_order", "xf.sample", R"~({"count": 5, "orderBy": ["a"]})~",
           R"~(SELECT * FROM "t" USING SAMPLE 5 ROWS)~"),
        err("topn_no_input", "xf.topn", "{}", "missing main input", kNone),
        err("code_blank", "code.sql", R"~({"sql": " \n "})~", "Custom SQL is empty - write a SELECT or pick a SQL routine"),
        ok("code_wrapped", "code.sql", R"~({"sql": "\n SELECT *, upper(status) AS status FROM input \n"})~",
           R"~(WITH input AS (SELECT * FROM "t") SELECT *, upper(status) AS status FROM input)~"),
        ok("code_raw", "code.sql", R"~({"sql": " SELECT 1 ", "rawSql": true})~", "SELECT 1"),
        ok("code_pure_text_wraps", "code.sqltemplate", R"~({"sql": "SELECT 1", "pureSql": "true"})~",
           R"~(WITH input AS (SELECT * FROM "t") SELECT 1)~"),
        ok("code_pure", "code.sqltemplate", R"~({"sql": "SELECT 1", "pureSql": true})~", "SELECT 1"),
        ok("code_no_input", "code.sql", R"~({"sql": "SELECT 1"})~", "SELECT 1", kNone),
        ok("replicate", "ctl.replicate", "{}", R"~(SELECT * FROM "t")~"),
        ok("retry", "ctl.retry", "{}", R"~(SELECT * FROM "t")~"),
        err("retry_no_input", "ctl.retry", "{}", "ctl.retry is missing its input connection", kNone),
        err("replicate_no_input", "ctl.replicate", "{}", "ctl.replicate is missing its input connection", kNone)),
    name_of);

// Covers a property that belongs to no single component: a sqlOverride replaces what the component
// would have built from its own properties. It is checked on xf.sort, where an ignored override
// would be plain to see as an ORDER BY in the result.
TEST(RelationalSqlOverride, WinsOverTheComponent) {
  // Both properties are given so that they compete. With orderBy alone, this node would build
  // SELECT * FROM "t" ORDER BY "a" ASC. The blanks around the override text are there to show that
  // it is trimmed before use. The remaining arguments match those of the table-driven test, so the
  // override is the only new factor.
  auto sql = build_node_sql("xf.sort", Json::parse(R"~({"sqlOverride": " SELECT 1 FROM input ", "orderBy": "a"})~"),
                            kMain, {}, false);
  // Stops the test before the dereference below if the build was refused.
  ASSERT_TRUE(sql.has_value());
  // The single input is offered under two names, input and input1, each selecting from "t", and
  // the trimmed override follows them, so its FROM input resolves. This differs from the code.sql
  // rows, where the wrapper defines input alone. Both definitions are expected even though the
  // override uses one of them, and nothing of "orderBy": "a" is left in the text.
  EXPECT_EQ(*sql, R"~(WITH input AS (SELECT * FROM "t"), input1 AS (SELECT * FROM "t") SELECT 1 FROM input)~");
}

}  // namespace
}  // namespace sorbel
