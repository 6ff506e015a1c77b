/*
 * Checks the verdicts of evaluate_case and the wording of its failures against captured rows
 * written out by hand, so no pipeline runs here. A parameterised test turns a table row into a
 * one-case test file, a capture file on disk and a CaseRan that holds the same rows parsed. It
 * then compares the returned text with the expected one in full, where std::nullopt stands for a
 * pass. Separate tests give the same function an outcome that failed or captured nothing, and call
 * the value and type-name helpers directly.
 */
#include "engine/testing/case_checks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/testing/test_file.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

// One judged case: the rows the node "n" produced (newline-delimited JSON, as the capture sink
// writes them), the DuckDB types its preview reported, the test's "expect", and the verdict.
struct CheckCase {
  // Becomes part of the GoogleTest name, so it has to be unique in the table and made of letters,
  // digits and underscores.
  std::string name;
  // One JSON object per line. The test uses this text twice, as the capture file and as the parsed
  // rows, so the two agree; empty text means the node produced no rows.
  std::string captured;  // capture file text
  // The order matters to the message about a missing column, which lists the names as given here:
  // "The node has: id, v".
  std::vector<std::pair<std::string, std::string>> preview;  // column, DuckDB type
  // Has to start with the opening brace and hold at least one member, because the test inserts the
  // node member, with a comma after it, right behind that brace.
  std::string expect;    // the "expect" object without "node"
  // std::nullopt when the case passes; otherwise the complete message, so a reworded failure in
  // the engine has to be changed here too.
  std::optional<std::string> failure;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CheckCase. Without it a failing case would be printed as raw bytes instead of by name.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// Gives a parameterised case an empty temporary folder for its capture file. Cases of one process
// use the same path one after the other, so the removal in TearDown is what keeps one case's file
// from the next.
class CaseChecks : public testing::TestWithParam<CheckCase> {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time out of each other's folders.
    folder_ = fs::temp_directory_path() / ("sorbel-case-checks-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

// Builds by hand what a run would have delivered, then asks for the verdict. The node is called
// "n" in the expectation and in the preview, and the two have to stay the same for the schema
// cases to find their column types.
TEST_P(CaseChecks, Judge) {
  const CheckCase& p = GetParam();
  std::string expect = p.expect;
  // Position 1 is just behind the opening brace: {"rows": []} becomes {"node": "n", "rows": []}.
  expect.insert(1, R"("node": "n", )");
  // The test file's text is passed in directly; a.test.json is only a name here and is not written
  // to disk.
  auto loaded = load_test_file("a.test.json", R"({"pipeline": "p.json", "cases": [{"name": "c", "expect": )" +
                                                  expect + "}]}");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  const fs::path capture = folder_ / "expect_n.json";
  // The stream is a temporary, closed at the end of this statement, so the rows are on disk before
  // evaluate_case is called.
  std::ofstream(capture, std::ios::binary) << p.captured;
  CaseRan ran;
  ran.capture_file = capture;
  std::vector<JsonValue> rows;
  {
    std::istringstream in(p.captured);
    std::string line;
    // The text ends with a newline, and an empty line is no JSON value: Json::parse would throw on
    // it.
    while (std::getline(in, line))
      if (!line.empty()) rows.emplace_back(Json::parse(line));
  }
  // The member holds either the rows or a text saying why there are none; the second form is tried
  // in AFailedOrEmptyOutcome.
  ran.captured = rows;
  NodePreview preview;
  preview.node_id = "n";
  // Names and types go into two parallel lists, so both are appended in the same step to keep
  // their positions matched.
  for (const auto& [column, type] : p.preview) {
    preview.columns.push_back(column);
    preview.sql_types.push_back(type);
  }
  // Pushed even when the case lists no columns; the cases without a "schema" leave it empty.
  ran.run.preview.push_back(preview);

  // The context names the real DuckDB program, as the "sql" cases expect actual query results,
  // such as a count of 2 for two captured rows.
  EngineContext ctx = new_run_handle(fs::path(SORBEL_BIN_DIR) / "duckdb");
  // Compares two optionals: an unexpected failure, a missing one and a different wording all fail
  // the test.
  EXPECT_EQ(evaluate_case(ctx, loaded->cases[0], CaseOutcome(ran)), p.failure);
}

// The row with id 2 comes first on purpose: expecting 1 and then 2 fails by position but passes
// with "unordered".
const std::string kTwoIds = "{\"id\":2,\"v\":\"b\"}\n{\"id\":1,\"v\":\"a\"}\n";

// 21 rows n = 21 down to 1, and an "expect" that lists them from 1 up.
std::string twenty_one_descending() {
  std::string out;
  // 21 rows are one more than the twenty the order hint prints, so its list ends at n = 2 and its
  // heading reads "first 20 of 21".
  for (int n = 21; n >= 1; --n) out += "{\"n\":" + std::to_string(n) + "}\n";
  return out;
}
// The same 21 rows from 1 up. Against the descending capture the first row already differs, 1
// against 21, while the set of rows is equal, which is what brings out the order hint.
std::string twenty_one_ascending_expect() {
  std::string rows;
  // The separator goes before each row but the first, so the JSON array has no trailing comma.
  for (int n = 1; n <= 21; ++n) rows += (n == 1 ? "" : ", ") + std::string("{\"n\": ") + std::to_string(n) + "}";
  return R"({"rows": [)" + rows + "]}";
}
const std::string kTwentyOneIds = twenty_one_descending();
const std::string kTwentyOneIdsAscending = twenty_one_ascending_expect();

INSTANTIATE_TEST_SUITE_P(
    Expectations, CaseChecks,
    testing::Values(
        CheckCase{"expected_members_only_are_compared", "{\"id\":1,\"extra\":true}\n", {},
                  R"({"rows": [{"id": 1}]})", std::nullopt},
        CheckCase{"integer_against_fraction_differs", "{\"id\":1.0}\n", {}, R"({"rows": [{"id": 1}]})",
                  "row 1, id: expected 1 (integer), got 1.0 (number with a fraction); the check tells an integer from a number with a fraction: write the expected value as 1.0, or give the case \"tolerance\": 0 to compare numbers by value"},
        CheckCase{"integer_against_fraction_within_zero_tolerance", "{\"id\":1.0}\n", {},
                  R"({"rows": [{"id": 1}], "tolerance": 0})", std::nullopt},
        CheckCase{"integer_against_fraction_as_text_differs", "{\"id\":1.0}\n", {},
                  R"({"rows": [{"id": 1}], "compareAs": "text"})",
                  "row 1, id: expected 1 (integer), got 1.0 (number with a fraction); the check tells an integer from a number with a fraction: write the expected value as 1.0, or give the case \"tolerance\": 0 to compare numbers by value"},
        CheckCase{"string_against_number_differs", "{\"id\":1}\n", {}, R"({"rows": [{"id": "1"}]})",
                  "row 1, id: expected \"1\" (string), got 1 (integer)"},
        CheckCase{"string_against_number_as_text_in_any_case", "{\"id\":1}\n", {},
                  R"({"rows": [{"id": "1"}], "compareAs": "TEXT"})", std::nullopt},
        CheckCase{"within_tolerance", "{\"x\":2.004}\n", {}, R"({"rows": [{"x": 2.0}], "tolerance": 0.01})",
                  std::nullopt},
        CheckCase{"beyond_tolerance", "{\"x\":2.02}\n", {}, R"({"rows": [{"x": 2.0}], "tolerance": 0.01})",
                  "row 1, x: expected 2.0 (number with a fraction), got 2.02 (number with a fraction)"},
        CheckCase{"tolerance_leaves_a_string_to_the_json_comparison", "{\"x\":2.0}\n", {},
                  R"({"rows": [{"x": "2.0"}], "tolerance": 0.01})",
                  "row 1, x: expected \"2.0\" (string), got 2.0 (number with a fraction)"},
        CheckCase{"missing_member", "{\"id\":1}\n", {}, R"({"rows": [{"v": null}]})",
                  "row 1, v: expected null, got missing"},
        CheckCase{"unique_nulls_repeat", "{\"v\":1}\n{\"v\":null}\n{\"v\":null}\n", {},
                  R"({"unique": ["v"]})", "unique: v repeats null on rows 2 and 3"},
        CheckCase{"unique_row_without_column", "{\"v\":1}\n{\"w\":2}\n", {}, R"({"unique": ["v"]})",
                  "unique: row 2 has no column v"},
        CheckCase{"not_null_first_row_lacks_column", "{\"w\":1}\n{\"v\":1}\n", {}, R"({"notNull": ["v"]})",
                  "notNull: row 1 has no column v"},
        CheckCase{"not_null_null_cell", "{\"v\":1}\n{\"v\":null}\n", {}, R"({"notNull": ["v"]})",
                  "notNull: v is null on row 2"},
        CheckCase{"unordered_rows_match", kTwoIds, {}, R"({"rows": [{"id": 1}, {"id": 2}], "unordered": true})",
                  std::nullopt},
        // The same rows in another order: the failure says so and shows what came.
        CheckCase{"rows_in_order_by_default", kTwoIds, {}, R"({"rows": [{"id": 1}, {"id": 2}]})",
                  "row 1, id: expected 1 (integer), got 2 (integer). The same rows came in another order: a query "
                  "without ORDER BY keeps no order, so give \"orderBy\" (the columns both sides are sorted by) or "
                  "\"unordered\": true. Rows received: {\"id\":2,\"v\":\"b\"}, {\"id\":1,\"v\":\"a\"}"},
        CheckCase{"other_rows_are_not_an_order_problem", kTwoIds, {}, R"({"rows": [{"id": 1}, {"id": 3}]})",
                  "row 1, id: expected 1 (integer), got 2 (integer)"},
        // Each expected row needs a row of its own: two expected 1s against one 1 and one 2.
        CheckCase{"a_repeated_row_is_not_the_same_rows", kTwoIds, {}, R"({"rows": [{"id": 1}, {"id": 1}]})",
                  "row 1, id: expected 1 (integer), got 2 (integer)"},
        CheckCase{"order_hint_shows_the_first_twenty", kTwentyOneIds, {}, kTwentyOneIdsAscending,
                  "row 1, n: expected 1 (integer), got 21 (integer). The same rows came in another order: a query "
                  "without ORDER BY keeps no order, so give \"orderBy\" (the columns both sides are sorted by) or "
                  "\"unordered\": true. Rows received (first 20 of 21): {\"n\":21}, {\"n\":20}, {\"n\":19}, "
                  "{\"n\":18}, {\"n\":17}, {\"n\":16}, {\"n\":15}, {\"n\":14}, {\"n\":13}, {\"n\":12}, "
                  "{\"n\":11}, {\"n\":10}, {\"n\":9}, {\"n\":8}, {\"n\":7}, {\"n\":6}, {\"n\":5}, "
                  "{\"n\":4}, {\"n\":3}, {\"n\":2}"},
        // Keys are compact JSON texts compared bytewise, so 10 sorts before 9 on both sides.
        CheckCase{"order_by_compares_texts", "{\"n\":9}\n{\"n\":10}\n", {},
                  R"({"rows": [{"n": 10}, {"n": 9}], "orderBy": ["n"]})", std::nullopt},
        CheckCase{"row_numbers_follow_the_sorted_order", "{\"n\":9,\"v\":1}\n{\"n\":10,\"v\":null}\n", {},
                  R"({"notNull": ["v"], "orderBy": ["n"]})", "notNull: v is null on row 1"},
        CheckCase{"row_count", kTwoIds, {}, R"({"rowCount": 3})", "rowCount: expected 3, got 2"},
        CheckCase{"row_count_as_text_is_ignored_and_rows_must_be_none", kTwoIds, {}, R"({"rowCount": "2"})",
                  "expected 0 row(s), got 2"},
        CheckCase{"empty_rows_alone_asks_for_no_rows", kTwoIds, {}, R"({"rows": []})", "expected 0 row(s), got 2"},
        CheckCase{"empty_rows_alone_and_none_produced", "", {}, R"({"rows": []})", std::nullopt},
        CheckCase{"row_not_an_object", kTwoIds, {}, R"({"rows": [1, 2]})", "row 1: expected an object"},
        CheckCase{"sql_true", kTwoIds, {}, R"({"sql": "SELECT count(*) > 0 FROM {rows}"})", std::nullopt},
        CheckCase{"sql_a_count", kTwoIds, {}, R"({"sql": "SELECT count(*) FROM {rows}"})",
                  "sql: expected true, got 2 (integer): SELECT count(*) FROM {rows}"},
        CheckCase{"sql_without_rows", kTwoIds, {}, R"({"sql": "SELECT true"})",
                  "sql: the assertion must say {rows} somewhere, so it is clear what it runs against: SELECT true"},
        CheckCase{"sql_only_the_first_statement", kTwoIds, {},
                  R"({"sql": "SELECT count(*) = 2 FROM {rows}; SELECT false"})", std::nullopt},
        CheckCase{"sql_no_rows", kTwoIds, {}, R"({"sql": "SELECT true FROM {rows} WHERE id > 5"})",
                  "sql: returned no rows: SELECT true FROM {rows} WHERE id > 5"},
        CheckCase{"schema_precise_decimal", "{\"m\":1.5}\n", {{"m", "DECIMAL(18,2)"}},
                  R"~({"schema": {"m": "decimal(18, 2)"}})~", std::nullopt},
        CheckCase{"schema_precise_mismatch", "{\"m\":1.5}\n", {{"m", "DECIMAL(18,2)"}},
                  R"~({"schema": {"m": "decimal(18,3)"}})~", "schema: m is DECIMAL(18,2), expected decimal(18,3)"},
        CheckCase{"schema_int_against_bigint", "{\"id\":1}\n", {{"id", "BIGINT"}}, R"({"schema": {"id": "int"}})",
                  "schema: id is int64, expected int32 (declared int)"},
        CheckCase{"schema_column_type_name", "{\"id\":1}\n", {{"id", "BIGINT"}}, R"({"schema": {"id": "Int64"}})",
                  std::nullopt},
        CheckCase{"schema_varchar_is_string", "{\"s\":\"a\"}\n", {{"s", "VARCHAR"}},
                  R"({"schema": {"s": "text"}})", std::nullopt},
        CheckCase{"schema_unknown_type", "{\"id\":1}\n", {{"id", "BIGINT"}}, R"({"schema": {"id": "number"}})",
                  "schema: id is declared as number, which is not a type name I know"},
        CheckCase{"schema_missing_column", "{\"id\":1}\n", {{"id", "BIGINT"}, {"v", "VARCHAR"}},
                  R"({"schema": {"w": "string"}})", "schema: no column w. The node has: id, v"}),
    [](const auto& info) { return info.param.name; });

// A plain TEST does not use the fixture class of the same name, so no folder is made here; the
// parameterised cases are registered under the prefix Expectations. The three cases ask for a row,
// for zero rows and for a schema.
TEST(CaseChecks, AFailedOrEmptyOutcome) {
  EngineContext ctx = new_run_handle(fs::path(SORBEL_BIN_DIR) / "duckdb");
  auto loaded = load_test_file("a.test.json", R"({"pipeline": "p.json", "cases": [
      {"expect": {"node": "n", "rows": [{"id": 1}]}}, {"expect": {"node": "n", "rowCount": 0}},
      {"expect": {"node": "n", "schema": {"id": "int64"}}}]})");
  ASSERT_TRUE(loaded.has_value());
  // The failure's text comes back unchanged, before any expectation is looked at.
  EXPECT_EQ(evaluate_case(ctx, loaded->cases[0], CaseOutcome(CaseFailure{"boom"})), "boom");
  CaseRan nothing;
  // The text in place of rows says why the capture could not be read. A case that lists rows
  // reports it in brackets, while "rowCount": 0 below is content with it.
  nothing.captured = std::string("No such file or directory");
  EXPECT_EQ(evaluate_case(ctx, loaded->cases[0], CaseOutcome(nothing)),
            "n produced no rows to compare (No such file or directory)");
  // Without expected rows the other checks see zero rows.
  EXPECT_EQ(evaluate_case(ctx, loaded->cases[1], CaseOutcome(nothing)), std::nullopt);
  // The outcome carries no preview, so there are no column types to compare.
  EXPECT_EQ(evaluate_case(ctx, loaded->cases[2], CaseOutcome(nothing)),
            "the node reported no schema to check against");
}

TEST(CaseChecks, DescribeValue) {
  // A null pointer stands for an absent member and is told apart from a JSON null, the first of
  // the values below.
  EXPECT_EQ(describe_value(nullptr), "missing");
  const Json values = Json::parse(R"([null, true, 1.5, "a\"b", [1, 2], {"a": 1}])");
  // Matched with the values by position, so a value added above needs its text here. The quote
  // inside the string is shown as it is, without the backslash JSON would put before it.
  const std::vector<std::string> texts = {"null", "true (boolean)", "1.5 (number with a fraction)", "\"a\"b\" (string)",
                                          "[1,2] (array of 2)", "{\"a\":1} (object)"};
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(describe_value(&values[i]), texts[i]);
}

TEST(CaseChecks, NormalizeSqlType) {
  // Blanks and tabs go wherever they stand, also inside the brackets, so differently spaced
  // spellings of one type become equal.
  EXPECT_EQ(normalize_sql_type(" decimal( 18,\t2 )"), "DECIMAL(18,2)");
  // The rules reach beyond ASCII: the no-break space is dropped like a blank, and é gets its
  // capital.
  EXPECT_EQ(normalize_sql_type("struct(é\u00A0int)"), "STRUCT(ÉINT)");
  // Upper case may turn one letter into two, so a conversion letter for letter would not give this
  // result.
  EXPECT_EQ(normalize_sql_type("straße"), "STRASSE");
}

}  // namespace
}  // namespace sorbel
