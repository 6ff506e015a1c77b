// Which type a column the code steps give back lands as: the input's type only where every value
// is one of it unchanged, else a type that holds every digit, else a refusal naming the column.

#include "engine/code/code_rows_landing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/base/json/exact_number.h"
#include "engine/base/json/text.h"

namespace sorbel {
namespace {

// Checks how values returned by code steps get their column types without losing a digit. Case
// texts are parsed with exact numbers, then tested against a given type, or given as rows to the
// function that picks the landing columns. A last test covers numbers that travel as marked
// strings and are turned back into numbers in place. Literals here must be valid JSON, because the
// parse result is dereferenced without a check.
Json landing_exact(std::string_view text) { return *parse_json_text_exact(text); }

TEST(CodeRowsLanding, AValueFitsItsColumnTypeOnlyUnchanged) {
  struct Case {
    const char* value;  // JSON, numbers read exactly
    const char* type;
    bool fits;
  };
  // Most pairs sit on either side of a limit. DECIMAL(3,2) leaves one digit before the point, so
  // 12.3 fails while 1.230 passes, its last zero carrying no value. 1E2 is 100 and fills
  // DECIMAL(3,0); 1E3 needs a fourth digit. 9007199254740993 is 2^53 + 1 and 16777217 is 2^24 + 1,
  // the first whole numbers that DOUBLE and FLOAT cannot hold.
  const Case cases[] = {
      {"127", "TINYINT", true},
      {"128", "TINYINT", false},
      {"-128", "TINYINT", true},
      {"-1", "UBIGINT", false},
      {"18446744073709551615", "UBIGINT", true},
      {"18446744073709551616", "UBIGINT", false},
      {"-170141183460469231731687303715884105728", "HUGEINT", true},
      {"170141183460469231731687303715884105728", "HUGEINT", false},
      {"340282366920938463463374607431768211455", "UHUGEINT", true},
      {"340282366920938463463374607431768211456", "UHUGEINT", false},
      {"5.0", "BIGINT", false},  // a float lands as a float, not cut to an integer
      {"12345678901234567.89", "DECIMAL(38,2)", true},
      {"12345678901234567.891", "DECIMAL(38,2)", false},
      {"1.230", "DECIMAL(3,2)", true},
      {"12.3", "DECIMAL(3,2)", false},
      {"1E2", "DECIMAL(3,0)", true},
      {"1E3", "DECIMAL(3,0)", false},
      {"\"12345678901234567.89\"", "DECIMAL(38,2)", true},  // JavaScript's form of such a decimal
      {"\"12,5\"", "DECIMAL(38,2)", false},
      {"0.1", "DOUBLE", true},
      {"9007199254740992", "DOUBLE", true},
      {"9007199254740993", "DOUBLE", false},
      {"0.1", "FLOAT", true},  // the FLOAT 0.1 as DuckDB prints it
      {"0.1000000000000000055511151231257827", "FLOAT", false},
      {"16777217", "FLOAT", false},
      {"0.5", "FLOAT", true},
      {"\"2024-01-02 03:04:05\"", "TIMESTAMP", true},
      {"1", "TIMESTAMP", false},
      {"{\"a\":1}", "MAP(VARCHAR, INTEGER)", true},
      {"\"x\"", "INTEGER[]", false},
      {"\"{}\"", "JSON", true},
      {"true", "VARCHAR", false},
      {"null", "HUGEINT", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(code_value_fits_type(landing_exact(c.value), c.type), c.fits) << c.value << " as " << c.type;
  // JSON has no spelling for NaN or infinity, so these values are built directly instead of being
  // parsed.
  EXPECT_TRUE(code_value_fits_type(Json(std::numeric_limits<double>::quiet_NaN()), "DOUBLE"));
  EXPECT_TRUE(code_value_fits_type(Json(-std::numeric_limits<double>::infinity()), "FLOAT"));
}

TEST(CodeRowsLanding, ColumnsOutsideTheInputTakeATypeThatHoldsEveryDigit) {
  struct Case {
    const char* rows;
    const char* type;  // of column "v"; empty for DuckDB's own typing
  };
  // One type must hold all rows together. -1 rules out UBIGINT and 9223372036854775808 is one
  // above BIGINT, so that pair needs HUGEINT. DECIMAL(20,3) is 17 digits before the point from one
  // row plus 3 after it from the other.
  const Case cases[] = {
      {R"([{"v":1},{"v":-2}])", "BIGINT"},
      {R"([{"v":18446744073709551615},{"v":null}])", "UBIGINT"},
      {R"([{"v":-1},{"v":9223372036854775808}])", "HUGEINT"},
      {R"([{"v":340282366920938463463374607431768211455}])", "UHUGEINT"},
      {R"([{"v":1},{"v":0.5}])", "DOUBLE"},
      {R"([{"v":12345678901234567.89},{"v":-0.001}])", "DECIMAL(20,3)"},
      {R"([{"v":"a"},{"v":1}])", ""},
      {R"([{"v":[1]}])", ""},
  };
  // The input declares v as text, which the numeric rows are not, so their expected types come
  // from the values.
  const std::vector<CodeColumn> input = {{"v", "VARCHAR"}};
  for (const Case& c : cases) {
    std::vector<JsonValue> rows;
    for (const Json& row : landing_exact(c.rows)) rows.emplace_back(row);
    auto columns = code_landing_columns("code.python", input, rows);
    ASSERT_TRUE(columns) << c.rows << ": " << columns.error().message();
    ASSERT_EQ(columns->size(), 1u) << c.rows;
    EXPECT_EQ((*columns)[0].type, c.type) << c.rows;
  }

  std::vector<JsonValue> wide;
  wide.emplace_back(landing_exact(R"({"v":1.5})"));
  // 38 digits before the point and one after make 39, one more than a DECIMAL can have. The
  // message counts rows from 1, so this is row 2.
  wide.emplace_back(landing_exact(R"({"v":12345678901234567890123456789012345678.9})"));
  auto refused = code_landing_columns("code.javascript", {}, wide);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "code.javascript: column \"v\" holds 12345678901234567890123456789012345678.9 in row 2, which no column type holds "
            "with every digit; return it as a text or round it in the code");
}

TEST(CodeRowsLanding, MarkedNumbersComeBackWithTheirDigits) {
  // The length is given because the marker starts with a zero byte; built from the literal alone,
  // the string would be empty.
  const std::string m("\0M\0", 3);
  Json row = Json::object();
  row["dec"] = m + "12345678901234567.89";
  row["int"] = m + "-9223372036854775808";
  row["nested"] = Json::array({m + "NaN", m + "1e400"});
  // A comma does not make a number, so this text must come back unchanged, marker included.
  row["plain"] = m + "1,5";
  revive_marked_numbers(row, m);
  EXPECT_EQ(exact_json_number_text(row["dec"]), "12345678901234567.89");
  EXPECT_EQ(row["int"], std::numeric_limits<std::int64_t>::min());
  // NaN is not equal to itself, so it needs isnan rather than a comparison.
  EXPECT_TRUE(std::isnan(row["nested"][0].get<double>()));
  // 1e400 is beyond the range of a double, so the number is checked by its kept text.
  EXPECT_EQ(exact_json_number_text(row["nested"][1]), "1e400");
  EXPECT_EQ(row["plain"], m + "1,5");
}

}  // namespace
}  // namespace sorbel
