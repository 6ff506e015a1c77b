#include "engine/builders/node_sql.h"

#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/builders/delimited_read.h"
#include "engine/builders/rowset_builders.h"
#include "engine/readers/csv_options.h"
#include "tests/support/columns.h"
#include "tests/support/json_literal.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

using testing_util::J;

using testing_util::col;

std::expected<std::string, std::string> build(std::string_view id, const char* props,
                                              const NodeInputs& inputs = {{"main", {"up"}}}) {
  return build_node_sql(id, J(props), inputs, {}, false);
}

// ---------------------------------------------------------------- entry and dispatch

TEST(BuildNodeSql, UnknownIdsArePreviewComponents) {
  for (const char* id : {"SRC.CSV", "src.csv ", "xf.nothing", "XF.SORT", "ctl.retry.x"}) {
    auto r = build(id, "{}");
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), fmt::format("'{}' isn't executable on the DuckDB engine yet - it's a "
                                     "preview component.", id));
  }
}

TEST(BuildNodeSql, NullPropertiesTakeDefaults) {
  EXPECT_EQ(build_node_sql("xf.limit", Json(), {{"main", {"up"}}}, {}, false),
            R"(SELECT * FROM "up" LIMIT 100)");
}

struct OverrideCase {
  const char* name;
  const char* id;
  const char* props;
  NodeInputs inputs;
  const char* sql;
};
class SqlOverride : public testing::TestWithParam<OverrideCase> {};
TEST_P(SqlOverride, WrapsTheAuthorsSql) {
  auto r = build_node_sql(GetParam().id, J(GetParam().props), GetParam().inputs, {}, false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, GetParam().sql);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, SqlOverride,
    testing::Values(
        OverrideCase{"main_and_lookup", "xf.filter", R"({"sqlOverride": " SELECT * FROM input2 "})",
                     {{"lookup", {"b"}}, {"main", {"a"}}},
                     R"(WITH input AS (SELECT * FROM "a"), input1 AS (SELECT * FROM "a"), input2 AS (SELECT * FROM "b") SELECT * FROM input2)"},
        OverrideCase{"no_inputs_unknown_id", "xf.unknown", R"({"sqlOverride": "\n SELECT 1 \t"})", {}, "SELECT 1"},
        OverrideCase{"relation_on_two_ports", "xf.filter", R"({"sqlOverride": "SELECT 1"})",
                     {{"lookup", {"a"}}, {"main", {"a"}}},
                     R"(WITH input AS (SELECT * FROM "a"), input1 AS (SELECT * FROM "a") SELECT 1)"},
        OverrideCase{"no_main_port", "xf.filter", R"({"sqlOverride": "SELECT 1"})",
                     {{"lookup", {"b"}}, {"main_1", {"c"}}},
                     R"(WITH input AS (SELECT * FROM "b"), input1 AS (SELECT * FROM "b"), input2 AS (SELECT * FROM "c") SELECT 1)"},
        OverrideCase{"blank_override_ignored", "xf.filter", R"({"sqlOverride": "   "})",
                     {{"main", {"a"}}}, R"(SELECT * FROM "a" WHERE TRUE)"},
        OverrideCase{"non_text_override_ignored", "xf.log", R"({"sqlOverride": 5})",
                     {{"main", {"a"}}}, R"(SELECT * FROM "a")"}),
    [](const auto& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- row-set transforms

struct BranchCase {
  const char* name;
  const char* id;
  const char* props;
  const char* sql;    // empty when an error is expected
  const char* error;
};
class Branches : public testing::TestWithParam<BranchCase> {};
TEST_P(Branches, Build) {
  auto r = build(GetParam().id, GetParam().props);
  if (*GetParam().error) {
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error(), GetParam().error);
  } else {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, GetParam().sql);
  }
}
INSTANTIATE_TEST_SUITE_P(
    Filter, Branches,
    testing::Values(
        BranchCase{"no_predicate", "xf.filter", "{}", R"(SELECT * FROM "up" WHERE TRUE)", ""},
        BranchCase{"blank_predicate", "xf.filter", R"({"predicate": "  ", "filterSql": "x > 1"})",
                   R"(SELECT * FROM "up" WHERE TRUE)", ""},
        BranchCase{"text_predicate_raw_sql", "xf.filter", R"({"predicate": " a > 1 OR b IS NULL "})",
                   R"(SELECT * FROM "up" WHERE (a > 1 OR b IS NULL))", ""},
        BranchCase{"python", "xf.filter", R"({"predicate": {"mode": "python", "expr": "amount >= 20"}})",
                   R"(SELECT * FROM "up" WHERE ("amount" >= 20))", ""},
        BranchCase{"python_rawsql_when_no_expr", "xf.filter",
                   R"({"predicate": {"mode": "python", "rawSql": "a is None"}})",
                   R"(SELECT * FROM "up" WHERE ("a" IS NULL))", ""},
        BranchCase{"python_blank_expr_uses_filtersql", "xf.filter",
                   R"({"predicate": {"mode": "python", "expr": " ", "sql": "s = 1"}, "filterSql": "f = 2"})",
                   R"(SELECT * FROM "up" WHERE (f = 2))", ""},
        BranchCase{"python_error", "xf.filter", R"({"predicate": {"mode": "python", "expr": "a & b"}})", "",
                   "filter expression: bitwise operator '&' is not supported; use 'and' / 'or' / 'not'"},
        BranchCase{"raw_mode_sql_wins", "xf.filter",
                   R"({"predicate": {"mode": "raw", "sql": "s = 1", "rawSql": "r = 1"}})",
                   R"(SELECT * FROM "up" WHERE (s = 1))", ""},
        BranchCase{"raw_mode_blank_sql", "xf.filter",
                   R"({"predicate": {"mode": "raw", "sql": " ", "rawSql": "r = 1"}})",
                   R"(SELECT * FROM "up" WHERE (r = 1))", ""},
        BranchCase{"object_without_mode", "xf.filter", R"({"predicate": {"rawSql": "r = 1"}, "filterSql": "f"})",
                   R"(SELECT * FROM "up" WHERE (f))", ""},
        BranchCase{"number_predicate", "xf.filter", R"({"predicate": 5, "filterSql": "f = 1"})",
                   R"(SELECT * FROM "up" WHERE (f = 1))", ""},
        BranchCase{"list_predicate", "xf.filter", R"({"predicate": ["a"], "filterSql": "f = 1"})",
                   R"(SELECT * FROM "up" WHERE (f = 1))", ""}),
    [](const auto& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Others, Branches,
    testing::Values(
        BranchCase{"log", "xf.log", R"({"anything": 1})", R"(SELECT * FROM "up")", ""},
        BranchCase{"project", "xf.project", R"({"columns": ["a", "b\"c", 3]})", R"(SELECT "a", "b""c" FROM "up")", ""},
        BranchCase{"project_text", "xf.project", R"({"columns": "a, b", "keep": ["k"]})", R"(SELECT "a", "b" FROM "up")", ""},
        BranchCase{"project_keep", "xf.project", R"({"keep": "k"})", R"(SELECT "k" FROM "up")", ""},
        BranchCase{"project_empty_columns", "xf.project", R"({"columns": [], "keep": ["k"]})", R"(SELECT * FROM "up")", ""},
        BranchCase{"distinct_row", "xf.distinct", "{}", R"(SELECT DISTINCT * FROM "up")", ""},
        BranchCase{"distinct_keys_text", "xf.distinct", R"({"columns": "a, b"})",
                   R"(SELECT DISTINCT ON ("a", "b") * FROM "up" ORDER BY ALL)", ""},
        BranchCase{"distinct_order", "xf.distinct", R"({"columns": "a, b", "orderBy": ["c"]})",
                   R"(SELECT DISTINCT ON ("a", "b") * FROM "up" ORDER BY "a", "b", "c", *)", ""},
        BranchCase{"distinct_order_without_keys", "xf.distinct", R"({"orderBy": "c"})", "",
                   "distinct: orderBy needs the key columns to dedupe on - set 'columns', or clear orderBy"},
        BranchCase{"limit", "xf.limit", R"({"limit": 10})", R"(SELECT * FROM "up" LIMIT 10)", ""},
        BranchCase{"limit_zero", "xf.limit", R"({"limit": 0, "rows": 5})", R"(SELECT * FROM "up" LIMIT 0)", ""},
        BranchCase{"limit_fraction", "xf.limit", R"({"limit": 10.5, "rows": 7})", R"(SELECT * FROM "up" LIMIT 7)", ""},
        BranchCase{"limit_negative", "xf.limit", R"({"limit": -1})", R"(SELECT * FROM "up" LIMIT 100)", ""},
        BranchCase{"limit_text", "xf.limit", R"({"limit": "10"})", R"(SELECT * FROM "up" LIMIT 100)", ""},
        BranchCase{"diffsummary_default", "xf.diffsummary", R"({"changeColumn": "  "})",
                   R"(SELECT added, removed, updated, (added + removed + updated) AS total_changes, added::VARCHAR || ' added, ' || removed::VARCHAR || ' removed, ' || updated::VARCHAR || ' updated' AS summary FROM (SELECT COUNT(*) FILTER (WHERE "change_type" = 'insert') AS added, COUNT(*) FILTER (WHERE "change_type" = 'delete') AS removed, COUNT(*) FILTER (WHERE "change_type" = 'update_postimage') AS updated FROM "up"))",
                   ""},
        BranchCase{"diffsummary_column_untrimmed", "xf.diffsummary", R"({"changeColumn": " op"})",
                   R"(SELECT added, removed, updated, (added + removed + updated) AS total_changes, added::VARCHAR || ' added, ' || removed::VARCHAR || ' removed, ' || updated::VARCHAR || ' updated' AS summary FROM (SELECT COUNT(*) FILTER (WHERE " op" = 'insert') AS added, COUNT(*) FILTER (WHERE " op" = 'delete') AS removed, COUNT(*) FILTER (WHERE " op" = 'update_postimage') AS updated FROM "up"))",
                   ""}),
    [](const auto& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    PyExprNode, Branches,
    testing::Values(
        BranchCase{"two_columns", "xf.pyexpr",
                   R"j({"columns": [{"name": "total", "expr": "amount is None"}, {"name": "label", "expression": "'-'"}]})j",
                   R"(SELECT * EXCLUDE (__sorbel_pyexpr_pad) FROM (SELECT COLUMNS(lambda c: c NOT IN ('total', 'label')), ("amount" IS NULL) AS "total", '-' AS "label" FROM (SELECT *, TRUE AS __sorbel_pyexpr_pad FROM "up")))",
                   ""},
        BranchCase{"quote_in_name", "xf.pyexpr", R"({"columns": [{"name": "o'k", "expr": "1"}]})",
                   R"(SELECT * EXCLUDE (__sorbel_pyexpr_pad) FROM (SELECT COLUMNS(lambda c: c NOT IN ('o''k')), 1 AS "o'k" FROM (SELECT *, TRUE AS __sorbel_pyexpr_pad FROM "up")))",
                   ""},
        BranchCase{"padded_name_kept", "xf.pyexpr", R"({"columns": [{"name": " total ", "expr": "1"}]})",
                   R"(SELECT * EXCLUDE (__sorbel_pyexpr_pad) FROM (SELECT COLUMNS(lambda c: c NOT IN (' total ')), 1 AS " total " FROM (SELECT *, TRUE AS __sorbel_pyexpr_pad FROM "up")))",
                   ""},
        BranchCase{"expr_wins", "xf.pyexpr", R"({"columns": [{"name": "a", "expr": "1", "expression": "2"}]})",
                   R"(SELECT * EXCLUDE (__sorbel_pyexpr_pad) FROM (SELECT COLUMNS(lambda c: c NOT IN ('a')), 1 AS "a" FROM (SELECT *, TRUE AS __sorbel_pyexpr_pad FROM "up")))",
                   ""},
        BranchCase{"numeric_expr_falls_back", "xf.pyexpr", R"({"columns": [{"name": "a", "expr": 1, "expression": "2"}]})",
                   R"(SELECT * EXCLUDE (__sorbel_pyexpr_pad) FROM (SELECT COLUMNS(lambda c: c NOT IN ('a')), 2 AS "a" FROM (SELECT *, TRUE AS __sorbel_pyexpr_pad FROM "up")))",
                   ""},
        BranchCase{"empty_array", "xf.pyexpr", R"({"columns": []})", "", "Python Expression needs at least one output column"},
        BranchCase{"text_columns", "xf.pyexpr", R"({"columns": "a"})", "", "Python Expression needs at least one output column"},
        BranchCase{"object_columns", "xf.pyexpr", R"({"columns": {"name": "a"}})", "", "Python Expression needs at least one output column"},
        BranchCase{"blank_name", "xf.pyexpr", R"({"columns": [{"name": "  ", "expr": "1"}]})", "", "Python Expression: every column needs a name"},
        BranchCase{"no_expression", "xf.pyexpr", R"({"columns": [{"name": "a", "expr": " "}]})", "", "Python Expression: column 'a' has no expression"},
        BranchCase{"bad_expression", "xf.pyexpr", R"({"columns": [{"name": "a", "expr": "x & y"}, {"name": ""}]})", "",
                   "Python Expression for column 'a': bitwise operator '&' is not supported; use 'and' / 'or' / 'not'"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(BuildNodeSql, MissingMainInput) {
  for (const char* id : {"xf.filter", "xf.log", "xf.diffsummary", "xf.project", "xf.distinct", "xf.limit"}) {
    auto r = build(id, "{}", {{"lookup", {"x"}}, {"main_1", {"y"}}});
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), "missing main input");
  }
  EXPECT_EQ(build("xf.pyexpr", R"({"columns": [{"name": "a", "expr": "1"}]})", {}).error(),
            "xf.pyexpr is missing its input connection");
}

TEST(FilterPredicate, ReadsTheStatedPredicate) {
  EXPECT_EQ(filter_predicate(J(R"(" a ")")), " a ");
  EXPECT_EQ(filter_predicate(J(R"({"sql": " s "})")), " s ");
  EXPECT_EQ(filter_predicate(J(R"({"mode": "raw", "rawSql": " "})")), " ");
  EXPECT_EQ(filter_predicate(J(R"({"mode": "python", "expr": "a"})")), std::nullopt);
  EXPECT_EQ(filter_predicate(J("7")), std::nullopt);
}

// ---------------------------------------------------------------- CSV and TSV reads

class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("sorbel-builders-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  fs::path dir_;
};

using CsvRead = TempDir;

Json csv_props(const std::string& path, const char* extra = "{}") {
  Json p = J(extra);
  p["path"] = path;
  return p;
}

struct UnsafeOption {
  const char* name;
  const char* read_options;
  const char* error;
};
class CsvReadOptionsSafety : public testing::TestWithParam<UnsafeOption> {};
TEST_P(CsvReadOptionsSafety, RefusesWhatIsNotAPlainOption) {
  Json props = csv_props("a.csv");
  props["readOptions"] = J(GetParam().read_options);
  auto r = build_node_sql("src.csv", props, {}, {}, false);
  ASSERT_FALSE(r) << *r;
  EXPECT_EQ(r.error(), GetParam().error);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, CsvReadOptionsSafety,
    testing::Values(
        UnsafeOption{"injected_name", R"({"x) ; COPY t TO 'f' --": "1"})",
                     "src.csv: readOptions: 'x) ; COPY t TO 'f' --' is not a plain option name - use letters, digits and underscores only"},
        UnsafeOption{"name_with_digit_first", R"([{"key": "1a", "value": "1"}])",
                     "src.csv: readOptions: '1a' is not a plain option name - use letters, digits and underscores only"},
        UnsafeOption{"broken_literal", R"({"dateformat": "'%Y') , x=(1"})",
                     "src.csv: readOptions: the value of 'dateformat' must be a number, true, false or a text (got '%Y') , x=(1)"},
        UnsafeOption{"struct_value", R"({"types": {"a": "INT"}})",
                     "src.csv: readOptions: the value of 'types' must be a number, true, false or a text (got {\"a\":\"INT\"})"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST(CsvReadOptionsSafety, TextValuesBecomeLiterals) {
  auto r = build_node_sql("src.csv", J(R"({"path": "a.csv", "readOptions": {"comment": "x') UNION SELECT 1 --"}})"), {}, {}, false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "SELECT * FROM read_csv_auto('a.csv', header=true, comment='x'') UNION SELECT 1 --')");
}

TEST(CsvEncodingRefusal, RefusesBig5InAnyCase) {
  for (const char* enc : {"BIG5", "big5", " Big5 "}) {
    Json p = csv_props("a.csv");
    p["encoding"] = enc;
    auto refusal = csv_encoding_refusal(p);
    ASSERT_TRUE(refusal) << enc;
    EXPECT_EQ(refusal->size(), 342u);
    EXPECT_EQ(build_node_sql("src.tsv", p, {}, {}, false).error(), *refusal);
  }
  EXPECT_EQ(csv_encoding_refusal(J(R"({"encoding": "big5hkscs"})")), std::nullopt);
}

TEST_F(CsvRead, HeaderProbeTypesOnlyColumnsTheFileHas) {
  std::string path = write("a.csv", "\xEF\xBB\xBF" "id; \"name\" ;extra\r\n1;x;y\n");
  std::vector<Column> cols{col("id", ColumnType::Int64), col("name", ColumnType::String),
                           col("missing", ColumnType::Int32)};
  auto r = build_node_sql("src.csv", csv_props(path, R"({"delimiter": ";"})"), {}, cols, false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "SELECT * FROM read_csv_auto('" + path +
                    "', header=true, delim=';', types = {'id': 'BIGINT', 'name': 'VARCHAR'})");

  auto none = build_node_sql("src.csv", csv_props(path), {}, {col("missing", ColumnType::Int32)}, false);
  ASSERT_TRUE(none);
  // The header line names the delimiter, which the read gives DuckDB.
  EXPECT_EQ(*none, "SELECT * FROM read_csv_auto('" + path + "', header=true, delim=';')");
}

TEST_F(CsvRead, HeaderProbeHonoursSkipLines) {
  std::string path = write("s.csv", "junk line\nid,v\n1,2\n");
  auto r = build_node_sql("src.csv", csv_props(path, R"({"skipLines": 1})"), {},
                          {col("v", ColumnType::Int32), col("junk line", ColumnType::Int32)}, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "SELECT * FROM read_csv_auto('" + path + "', header=true, delim=',', skip=1, types = {'v': 'INTEGER'})");

  auto past_end = build_node_sql("src.csv", csv_props(path, R"({"skipLines": 9})"), {},
                                 {col("zz", ColumnType::Int32)}, false);
  ASSERT_TRUE(past_end);
  EXPECT_NE(past_end->find("types = {'zz': 'INTEGER'}"), std::string::npos);  // no probe result
}

// The probe reads the header line alone; what it finds must match what a read of the whole text
// found: invalid bytes repaired per byte, a last line without a newline, a CRLF line, and a
// skipped last line leaving no header.
TEST_F(CsvRead, HeaderProbeReadsOnlyTheHeaderLine) {
  struct Case {
    const char* name;
    std::string text;
    const char* extra;
    const char* expected_types;  // nullptr: no probe result, every declared column is typed
  };
  const Case cases[] = {
      {"invalid bytes", "a\xFF,b\xE2\n1,2\n", "{}", "{'a\xEF\xBF\xBD': 'INTEGER'}"},
      {"no final newline", "b,a\xEF\xBF\xBD", "{}", "{'a\xEF\xBF\xBD': 'INTEGER'}"},
      {"crlf header", "x\r\n\"a\xEF\xBF\xBD\"\r\n", R"({"skipLines": 1})", "{'a\xEF\xBF\xBD': 'INTEGER'}"},
      {"skipped last line", "junk", R"({"skipLines": 1})", nullptr},
      {"skipped up to the end", "junk\n", R"({"skipLines": 1})", nullptr},
      {"empty header line", "\nb\n", "{}", nullptr},
  };
  for (const Case& c : cases) {
    std::string path = write("p.csv", c.text);
    auto r = build_node_sql("src.csv", csv_props(path, c.extra), {},
                            {col("a\xEF\xBF\xBD", ColumnType::Int32), col("zz", ColumnType::Int32)}, false);
    ASSERT_TRUE(r) << c.name;
    std::string types = c.expected_types ? c.expected_types : "{'a\xEF\xBF\xBD': 'INTEGER', 'zz': 'INTEGER'}";
    EXPECT_NE(r->find("types = " + types + ")"), std::string::npos) << c.name << ": " << *r;
  }
}

TEST_F(CsvRead, DateFormatsAndHeaderlessFiles) {
  std::string path = write("d.csv", "d,t,n\n01.02.2024,x,1\n");
  std::vector<Column> cols{col("d", ColumnType::Date, "%d.%m.%Y"), col("n", ColumnType::Date)};
  auto r = build_node_sql("src.csv", csv_props(path, R"({"dateFormat": "%Y", "timestampFormat": "%s"})"), {}, cols, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "SELECT * REPLACE (try_strptime(\"d\", '%d.%m.%Y')::DATE AS \"d\") FROM read_csv_auto('" + path +
                    "', header=true, delim=',', dateformat='%Y', timestampformat='%s', types = {'d': 'VARCHAR', 'n': 'DATE'})");

  auto headerless = build_node_sql("src.csv", csv_props(path, R"({"hasHeader": false})"), {},
                                   {col("zz", ColumnType::Int64), col("b", ColumnType::String)}, false);
  ASSERT_TRUE(headerless);
  // The first line of a file without a header names its delimiter all the same.
  EXPECT_EQ(*headerless, "SELECT * FROM read_csv_auto('" + path +
                             "', header=false, delim=',', columns = {'zz': 'BIGINT', 'b': 'VARCHAR'}, auto_detect=false)");
}

TEST(CsvSource, GlobsAndUnreadableFilesAreNotProbed) {
  for (const char* path : {"data/*.csv", "/nonexistent/a.csv"}) {
    auto r = build_node_sql("src.csv", csv_props(path), {}, {col("a", ColumnType::Int32)}, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, fmt::format("SELECT * FROM read_csv_auto('{}', header=true, types = {{'a': 'INTEGER'}})", path));
  }
}

TEST(CsvSource, TsvAlwaysReadsTabs) {
  auto r = build_node_sql("src.tsv", J(R"({"path": "a.tsv", "delimiter": ";"})"), {}, {}, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "SELECT * FROM read_csv_auto('a.tsv', header=true, delim='\t')");
}

TEST(CsvSource, TypedReadAndRejectRowsSplitTheFile) {
  std::vector<Column> cols{col("id", ColumnType::Int64), col("name", ColumnType::String),
                           col("d", ColumnType::Date, "%d/%m/%Y")};
  Json props = J(R"({"path": "a.tsv", "delimiter": ";"})");
  auto typed = build_node_sql("src.tsv", props, {}, cols, true);
  ASSERT_TRUE(typed);
  const std::string options =
      "'a.tsv', header=true, delim='\t', types = {'id': 'VARCHAR', 'name': 'VARCHAR', 'd': 'VARCHAR'}";
  const std::string conditions =
      R"(("id" IS NOT NULL AND CAST("id" AS VARCHAR) <> '' AND try_cast("id" AS BIGINT) IS NULL) OR ("d" IS NOT NULL AND CAST("d" AS VARCHAR) <> '' AND try_strptime("d", '%d/%m/%Y') IS NULL))";
  EXPECT_EQ(*typed, R"(SELECT * REPLACE (try_cast("id" AS BIGINT) AS "id", try_strptime("d", '%d/%m/%Y')::DATE AS "d") FROM read_csv_auto()" +
                        options + ") WHERE NOT (" + conditions + ")");
  auto reject = build_csv_reject_sql(props, cols, true);
  ASSERT_TRUE(reject);
  EXPECT_EQ(*reject, "SELECT * FROM read_csv_auto(" + options + ") WHERE " + conditions);

  // Only text columns: no casts, so the plain read and no reject statement.
  std::vector<Column> text_only{col("name", ColumnType::String)};
  EXPECT_EQ(build_node_sql("src.csv", J(R"({"path": "glob*.csv"})"), {}, text_only, true),
            "SELECT * FROM read_csv_auto('glob*.csv', header=true, types = {'name': 'VARCHAR'})");
  EXPECT_EQ(build_csv_reject_sql(props, text_only, false), std::nullopt);
  EXPECT_EQ(build_csv_reject_sql(props, {}, false), std::nullopt);
}

// ---------------------------------------------------------------- fixed width

struct FixedCase {
  const char* name;
  const char* props;
  const char* select;  // the select list, or the error
  bool ok;
};
class FixedWidth : public testing::TestWithParam<FixedCase> {};
TEST_P(FixedWidth, Builds) {
  auto r = build_node_sql("src.fixedwidth", J(GetParam().props), {},
                          {col("a", ColumnType::Int64), col("b", ColumnType::String)}, false);
  if (!GetParam().ok) {
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error(), GetParam().select);
    return;
  }
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, fmt::format("WITH _lines AS (SELECT column0 AS line FROM read_csv_auto('f''s.txt', delim = "
                            "chr(7), header = false, all_varchar = true)) SELECT {} FROM _lines",
                            GetParam().select));
}
INSTANTIATE_TEST_SUITE_P(
    Cases, FixedWidth,
    testing::Values(
        FixedCase{"widths_named_by_position", R"({"path": "f's.txt", "columnWidths": "10, x, 0, 5"})",
                  R"(rtrim(substr(line, 1, 10)) AS "a", rtrim(substr(line, 11, 5)) AS "col4")", true},
        FixedCase{"columns_win", R"({"path": "f's.txt", "columnWidths": "3", "trim": false,
                   "columns": [{"name": "x", "start": 4, "width": 2}, {"start": "9"}]})",
                  R"(substr(line, 4, 2) AS "x", substr(line, 1, 1) AS "col")", true},
        FixedCase{"columns_as_the_text_the_form_stores",
                  R"({"path": "f's.txt", "columns": "[{\"name\": \"x\", \"start\": 4, \"width\": 2}]"})",
                  R"(rtrim(substr(line, 4, 2)) AS "x")", true},
        FixedCase{"columns_text_not_an_array", R"({"path": "f's.txt", "columns": "name x"})",
                  "Fixed-width source: columns: the text is not a JSON array of objects (expected ident at line 1 column 2)", false},
        FixedCase{"columns_entry_not_an_object", R"({"path": "f's.txt", "columns": [{"name": "x"}, 3]})",
                  "Fixed-width source: columns: entry 2 is not an object", false},
        FixedCase{"no_path", R"({"columnWidths": "3"})", "Fixed-width source: path required", false},
        FixedCase{"no_source", R"({"path": "f's.txt", "columnWidths": " "})",
                  "Fixed-width source: set columnWidths (e.g. 10,20,8), or a columns array of {name, start, width} each", false},
        FixedCase{"no_accepted_width", R"({"path": "f's.txt", "columnWidths": "0, x"})",
                  "Fixed-width source: set columnWidths (e.g. 10,20,8), or a columns array of {name, start, width} each", false},
        FixedCase{"empty_columns", R"({"path": "f's.txt", "columns": []})",
                  "Fixed-width source: at least one column required", false}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sorbel
