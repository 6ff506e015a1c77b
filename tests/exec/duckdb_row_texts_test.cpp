// Rows read as texts must be exactly the rows of the JSON-value reader written compactly, with
// the same errors, however DuckDB's output is cut into pieces.

#include "engine/exec/duckdb_row_texts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "engine/base/json_text.h"
#include "engine/exec/duckdb_driver.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

// What the texts must be: the general reader's rows through the JSON writer, and the message
// text of the column by its rule, written out here on its own.
struct RowTextsExpected {
  std::vector<std::string> rows;
  std::vector<std::optional<std::string>> column;
  std::optional<std::string> error;
};

RowTextsExpected row_texts_expected(std::string_view output, std::string_view column) {
  RowTextsExpected e;
  DuckdbJsonArrays parsed = parse_duckdb_json(output);
  if (parsed.error) {
    e.error = duckdb_json_error(*parsed.error).message();
    return e;
  }
  if (parsed.arrays.empty()) return e;
  for (const JsonValue& row : parsed.arrays.front()) {
    e.rows.push_back(json_to_compact(*row));
    std::optional<std::string> text;
    if (!column.empty() && row->is_object()) {
      auto it = row->find(column);
      if (it != row->end() && !it->is_null()) text = it->is_string() ? it->get<std::string>() : json_to_compact(*it);
    }
    e.column.push_back(text);
  }
  return e;
}

void expect_row_texts(const Result<DuckdbRowTexts>& got, const RowTextsExpected& want, std::string_view column,
                      const std::string& what) {
  if (want.error) {
    ASSERT_FALSE(got) << what;
    EXPECT_EQ(got.error().kind(), ErrorKind::Query) << what;
    EXPECT_EQ(got.error().message(), *want.error) << what;
    return;
  }
  ASSERT_TRUE(got) << what << ": " << got.error().message();
  ASSERT_EQ(got->size(), want.rows.size()) << what;
  for (std::size_t i = 0; i < want.rows.size(); ++i) {
    EXPECT_EQ(got->row(i), want.rows[i]) << what << " row " << i;
    std::optional<std::string> text;
    if (auto c = got->column(i)) text = std::string(*c);
    EXPECT_EQ(text, column.empty() ? std::nullopt : want.column[i]) << what << " row " << i;
  }
}

struct RowTextCase {
  const char* name;
  std::string output;
  const char* column;
};

class DuckdbRowTexts : public testing::TestWithParam<RowTextCase> {};

// Each output is read whole, byte by byte, and in pieces of 7 bytes: every cut must give the
// same rows (or error) as the general reader.
TEST_P(DuckdbRowTexts, MatchTheJsonValueReader) {
  const RowTextCase& c = GetParam();
  const RowTextsExpected want = row_texts_expected(c.output, c.column);
  expect_row_texts(read_duckdb_row_texts(c.output, c.column), want, c.column, "whole");
  for (std::size_t step : {std::size_t{1}, std::size_t{7}}) {
    DuckdbRowTextReader reader(c.column);
    for (std::size_t at = 0; at < c.output.size(); at += step) reader.feed(std::string_view(c.output).substr(at, step));
    expect_row_texts(reader.finish(c.output), want, c.column, "pieces of " + std::to_string(step));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DuckdbRowTexts,
    testing::Values(
        RowTextCase{"empty", "", ""}, RowTextCase{"blank", " \n", ""}, RowTextCase{"no_rows", "[]\n", ""},
        RowTextCase{"rows_as_duckdb_prints_them",
                    "[{\"id\":1,\"name\":\"a\",\"k\":\"x\"},\n{\"id\":2,\"name\":\"b\",\"k\":null},\n"
                    "{\"id\":3,\"name\":\"c\",\"k\":7}\n]\n",
                    "k"},
        // Escapes written by the writer's rules: \/ and \u escapes decoded, control characters
        // as \u00xx, non-ASCII and surrogate pairs as UTF-8.
        RowTextCase{"strings",
                    R"([{"s":"a\/b\"c\\d\u0001\u00e9\ud83d\ude00 é","t":"\b\f\n\r\t"}])" "\n", "s"},
        // Integers keep their kind, other numbers become doubles in their shortest form, -0 is
        // 0, the non-finite tokens are null (and a null text for a key, not no key).
        RowTextCase{"numbers",
                    "[{\"u\":18446744073709551615,\"i\":-9223372036854775808,\"big\":18446744073709551616,"
                    "\"a\":999999999999999999,\"b\":-999999999999999999,\"c\":9223372036854775807,\"zero\":0,\"neg\":-5,"
                    "\"d\":1.50,\"e\":1E2,\"z\":-0,\"tiny\":1e-400,\"n\":NaN,\"p\":Infinity,\"m\":-Infinity}]",
                    "n"},
        RowTextCase{"nested_values_and_keys",
                    R"([{"o":{"a":[1,{"b":null}],"c":{}},"l":[],"k":{"x":[true,false]}}])", "k"},
        RowTextCase{"rows_that_are_not_objects", "[1,\"two\",[3],null]\n", "k"},
        RowTextCase{"column_name_escaped", R"([{"a\"b":"v","a":"w"}])", "a\"b"},
        RowTextCase{"row_spread_over_lines", "[{\"a\":\n1,\n\"b\":\"x\"}\n,\n{\"a\":2,\"b\":\"y\"}]", "b"},
        RowTextCase{"rows_change_their_keys", "[{\"a\":1,\"b\":2},\n{\"b\":1,\"a\":2},\n{\"a\":3}]", "a"},
        // The cases the general reader settles: a key given twice keeps the later value at the
        // first place; more than one result gives the first; other values around are skipped.
        RowTextCase{"key_given_twice", "[{\"a\":1,\"b\":2,\"a\":3}]\n", "a"},
        RowTextCase{"key_given_twice_in_a_nested_object", "[{\"o\":{\"x\":1,\"x\":2}}]", ""},
        RowTextCase{"two_results", "[{\"a\":1}]\n[{\"b\":2}]\n", ""},
        RowTextCase{"value_before_the_array", "42 [1]", ""},
        // Errors, with the general reader's text.
        RowTextCase{"unclosed_array", "[{\"a\":1},\n{\"a\":2}", ""},
        RowTextCase{"trailing_comma", "[{\"a\":1},\n]", ""},
        RowTextCase{"bad_token", "[{\"a\":Infin}]", ""},
        RowTextCase{"control_character_in_string", "[{\"a\":\"x\ty\"}]", ""},
        RowTextCase{"invalid_utf8", "[{\"a\":\"\xC3\x28\"}]", ""},
        RowTextCase{"lone_surrogate", R"([{"a":"\udc00"}])", ""},
        RowTextCase{"number_out_of_range", "[1e999]", ""},
        RowTextCase{"bad_second_result", "[{\"a\":1}]\n[{\"b\":", ""},
        RowTextCase{"too_deep", "[" + std::string(128, '[') + std::string(128, ']') + "]", ""}),
    [](const auto& i) { return std::string(i.param.name); });

// Through the real program, with enough rows that the output arrives in many pieces while
// DuckDB prints, and values that need rewriting.
TEST(DuckdbRowTextsProgram, SameRowsAsTheJsonValueReader) {
  if (!std::filesystem::exists(testing_support::real_duckdb())) GTEST_SKIP() << "duckdb program not built";
  EngineContext ctx = new_run_handle(testing_support::real_duckdb());
  const std::string sql =
      "SELECT i AS id, 'n\"' || i || ' é' AS name, i * 0.25 AS amount, [i, i + 1] AS pair, "
      "{'k': 'v' || i} AS obj, CASE WHEN i % 3 = 0 THEN NULL ELSE 'key' || i END AS k, "
      "CASE WHEN i % 5 = 0 THEN 'nan'::DOUBLE ELSE i / 7 END AS ratio FROM range(5000) t(i) ORDER BY i";
  auto output = run_duckdb_cli(ctx, std::nullopt, sql, true);
  ASSERT_TRUE(output) << output.error().message();
  const RowTextsExpected want = row_texts_expected(*output, "k");
  ASSERT_EQ(want.rows.size(), 5000u);
  expect_row_texts(duckdb_query_row_texts(ctx, std::nullopt, sql, "k"), want, "k", "program");

  auto failed = duckdb_query_row_texts(ctx, std::nullopt, "SELECT * FROM no_such_table", "");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("no_such_table"), std::string::npos);
}

}  // namespace
}  // namespace sorbel
