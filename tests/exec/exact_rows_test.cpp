// The exact reading of a file writer's rows: each DuckDB type's kind, what a number's text is to
// a format of 64-bit integers and floats, and the rows as the real duckdb program gives them.

#include "engine/exec/file_values/exact_rows.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "engine/exec/duckdb/driver.h"
#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

TEST(ExactRowsKinds, EachTypeReadsAsItsKind) {
  struct Case { const char* type; ExactKind kind; };
  for (const Case& c : std::vector<Case>{{"BOOLEAN", ExactKind::Bool},
                                         {"DECIMAL(38,2)", ExactKind::Number},
                                         {"HUGEINT", ExactKind::Number},
                                         {"UHUGEINT", ExactKind::Number},
                                         {"UBIGINT", ExactKind::Number},
                                         {"DOUBLE", ExactKind::Number},
                                         {"FLOAT", ExactKind::Number},
                                         {"INTERVAL", ExactKind::Text},
                                         {"TIMESTAMP_NS", ExactKind::Text},
                                         {"BLOB", ExactKind::Text},
                                         {"ENUM('a', 'b')", ExactKind::Text},
                                         {"JSON", ExactKind::Json},
                                         {"INTEGER[]", ExactKind::Json},
                                         {"INTEGER[3]", ExactKind::Json},
                                         {"STRUCT(a HUGEINT)", ExactKind::Json},
                                         {"MAP(VARCHAR, INTEGER)", ExactKind::Json},
                                         {"UNION(a INTEGER, b VARCHAR)", ExactKind::Json}})
    EXPECT_EQ(exact_kind_of(c.type), c.kind) << c.type;
}

// The one rule the writers choose by: a number is given as a number only where the number is one.
TEST(ExactNumbers, AnIntegerOrAFloatOnlyWhereItIsTheNumber) {
  struct Case {
    const char* text;
    const char* type;
    std::optional<std::int64_t> integer;
    std::optional<double> real;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const Case& c : std::vector<Case>{
           {"9007199254740992", "BIGINT", 9007199254740992, 9007199254740992.0},
           {"9007199254740993", "BIGINT", 9007199254740993, std::nullopt},
           {"-9223372036854775808", "BIGINT", std::numeric_limits<std::int64_t>::min(), std::nullopt},
           {"18446744073709551615", "UBIGINT", std::nullopt, std::nullopt},
           {"170141183460469231731687303715884105727", "HUGEINT", std::nullopt, std::nullopt},
           {"12345678901234567.89", "DECIMAL(38,2)", std::nullopt, std::nullopt},
           {"2.50", "DECIMAL(10,2)", std::nullopt, 2.5},
           {"100.00", "DECIMAL(10,2)", std::nullopt, 100.0},
           {"0.30000000000000004", "DOUBLE", std::nullopt, 0.30000000000000004},
           {"1e+300", "DOUBLE", std::nullopt, 1e300},
           {"-0.0", "DOUBLE", std::nullopt, -0.0},
           {"0.1", "FLOAT", std::nullopt, 0.1},
           {"inf", "DOUBLE", std::nullopt, inf},
           {"-inf", "FLOAT", std::nullopt, -inf}}) {
    SCOPED_TRACE(std::string(c.text) + " " + c.type);
    const ExactNumber n = exact_number(c.text, c.type);
    EXPECT_EQ(n.integer, c.integer);
    ASSERT_EQ(n.real.has_value(), c.real.has_value());
    if (c.real) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*n.real), std::bit_cast<std::uint64_t>(*c.real));
    }
  }
  const ExactNumber nan = exact_number("nan", "DOUBLE");
  ASSERT_TRUE(nan.real);
  EXPECT_TRUE(std::isnan(*nan.real));
}

// The rows as the real program gives them: numbers, nested and JSON values as DuckDB's own texts.
TEST(ExactRowsQuery, EveryValueAsDuckDbWritesIt) {
  if (!std::filesystem::exists(testing_support::real_duckdb())) GTEST_SKIP() << "duckdb not built";
  testing_support::ScratchDir dir;
  const std::string db = (dir.path() / "run.duckdb").string();
  EngineContext ctx = new_run_handle(testing_support::real_duckdb());
  ASSERT_TRUE(run_duckdb_cli(ctx, db,
                             "CREATE TABLE t AS SELECT 12345678901234567.89::DECIMAL(38,2) AS d, "
                             "'NaN'::DOUBLE AS n, true AS b, {'h': 170141183460469231731687303715884105727::HUGEINT} AS s, "
                             "'{\"x\": 123456789012345678901234567890.5}'::JSON AS j, 'a' || chr(0) AS t, NULL::INTEGER AS z",
                             false));
  auto rows = query_exact_rows(ctx, db, "t");
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->columns.size(), 7u);
  EXPECT_EQ(rows->columns[0].type, "DECIMAL(38,2)");
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0].get(), Json::parse(R"({"d":"12345678901234567.89","n":"nan","b":true,)"
                                             R"("s":"{\"h\":170141183460469231731687303715884105727}",)"
                                             R"("j":"{\"x\": 123456789012345678901234567890.5}","t":"a\u0000","z":null})"));
}

}  // namespace
}  // namespace sorbel
