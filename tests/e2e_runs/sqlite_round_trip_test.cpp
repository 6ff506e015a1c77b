// The SQLite layer's round trips (tests/support/layer_round_trip.h): every declared type both
// ways, each with a NULL, its edge values and seeded random values, compared with what sqlite3
// reads (quote(): the storage class shows too) and what DuckDB holds for the same values.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/layer_round_trip.h"

namespace sorbel::e2e {
namespace {

using testing_layer::LayerPeer;
using testing_layer::RoundTripType;
using testing_layer::RoundTripValue;

class SqliteRoundTrip : public testing_layer::LayerRoundTrip<LayerPeer::Sqlite> {};

std::string lite_text(std::string_view text) { return testing_layer::round_trip_text(LayerPeer::Sqlite, text); }

// A number as SQLite writes it, and DuckDB reads its text as `duck` (DuckDB's numeric literal is a
// DECIMAL, whose conversion to DOUBLE is not always the nearest double).
RoundTripValue lite_number(std::string_view literal, std::string_view duck) {
  return {std::string(literal), fmt::format("CAST('{}' AS {})", literal, duck)};
}
// A text SQLite keeps as text and DuckDB reads as `duck`.
RoundTripValue lite_text_as(std::string_view text, std::string_view duck) {
  return {lite_text(text), fmt::format("CAST({} AS {})", lite_text(text), duck)};
}

std::int64_t lite_uniform(std::mt19937_64& rng, std::int64_t lo, std::int64_t hi) {
  return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
}

std::vector<RoundTripType> sqlite_types() {
  std::vector<RoundTripType> t;
  t.push_back({"integer", "INTEGER", "BIGINT",
               {lite_number("-9223372036854775808", "BIGINT"), lite_number("9223372036854775807", "BIGINT"), lite_number("0", "BIGINT")},
               [](std::mt19937_64& rng) { return lite_number(std::to_string(static_cast<std::int64_t>(rng())), "BIGINT"); }});
  // SQLite keeps no NaN (it stores NULL): the doubles are the finite ones and the infinities,
  // which SQLite writes as 9.0e+999.
  t.push_back({"real", "REAL", "DOUBLE",
               {lite_number("1.7976931348623157e308", "DOUBLE"), lite_number("-1.7976931348623157e308", "DOUBLE"),
                lite_number("5e-324", "DOUBLE"), lite_number("2.2250738585072014e-308", "DOUBLE"), lite_number("0.1", "DOUBLE"),
                lite_number("0.30000000000000004", "DOUBLE"), lite_number("1.0", "DOUBLE"),
                {"9e999", "CAST('Infinity' AS DOUBLE)"}, {"-9e999", "CAST('-Infinity' AS DOUBLE)"}},
               // SQLite's reading of a decimal literal is off by an ulp now and then at the ends of the
               // range, so a random double is built exactly: a 53-bit integer times a power of two.
               [](std::mt19937_64& rng) {
                 const std::int64_t m = static_cast<std::int64_t>(rng() >> 11) * (rng() % 2 ? 1 : -1);
                 const int e = static_cast<int>(lite_uniform(rng, -1022, 970));
                 return RoundTripValue{fmt::format("({} * power(2.0, {}))", m, e),
                                       fmt::format("CAST('{}' AS DOUBLE)", std::ldexp(static_cast<double>(m), e))};
               }});
  t.push_back({"text", "TEXT", "VARCHAR", testing_layer::hostile_text_values(LayerPeer::Sqlite),
               [](std::mt19937_64& rng) {
                 const std::string s = testing_layer::random_text(rng);
                 return RoundTripValue{lite_text(s), testing_layer::duck_text(s)};
               }});
  t.push_back({"varchar", "VARCHAR(8)", "VARCHAR", {lite_text_as("trail ", "VARCHAR"), lite_text_as("", "VARCHAR")}});
  t.push_back(testing_layer::hex_literal_blob_type("blob", "BLOB"));
  // Booleans are kept as the integers 1 and 0.
  t.push_back({"boolean", "BOOLEAN", "BOOLEAN", {{"1", "true"}, {"0", "false"}}});
  t.push_back({"date", "DATE", "DATE",
               {lite_text_as("2024-02-29", "DATE"), lite_text_as("0001-01-01", "DATE"), lite_text_as("9999-12-31", "DATE")},
               [](std::mt19937_64& rng) {
                 return lite_text_as(testing_layer::civil_date(lite_uniform(rng, -719162, 2932896), false), "DATE");
               }});
  // SQLite keeps times as texts: DuckDB's own (a fraction without its trailing zeros).
  t.push_back({"timestamp", "TIMESTAMP", "TIMESTAMP",
               {lite_text_as("2024-01-01 01:02:03.456789", "TIMESTAMP"), lite_text_as("1970-01-01 00:00:00", "TIMESTAMP")},
               [](std::mt19937_64& rng) {
                 return lite_text_as(fmt::format("{} {}", testing_layer::civil_date(lite_uniform(rng, -719162, 2932896), false),
                                            testing_layer::clock_text(lite_uniform(rng, 0, 86399999999), true)),
                                "TIMESTAMP");
               }});
  // A numeric column reads as DOUBLE: a decimal is written as a double, which SQLite keeps as an
  // integer where it has no fraction.
  t.push_back({"numeric", "DECIMAL(10,2)", "DOUBLE",
               {lite_number("12.5", "DOUBLE"), lite_number("-0.25", "DOUBLE"), lite_number("3", "DOUBLE")}});
  // A decimal keeps its digits as text in the DECIMAL TEXT(p,s) column the sink declares for it
  // (a REAL keeps 15); DuckDB writes every value to the column's scale.
  t.push_back({"decimal_text", "DECIMAL TEXT(38,18)", "DECIMAL(38,18)",
               {lite_text_as("99999999999999999999.999999999999999999", "DECIMAL(38,18)"),
                lite_text_as("-0.000000000000000001", "DECIMAL(38,18)"), lite_text_as("0.000000000000000000", "DECIMAL(38,18)"),
                lite_text_as("123456789012345678.123456789012345678", "DECIMAL(38,18)")},
               [](std::mt19937_64& rng) {
                 return lite_text_as(testing_layer::random_decimal_text(rng, 20, 18), "DECIMAL(38,18)");
               }});
  // A timestamp with an offset is its instant, as SQLite's datetime() reads it.
  RoundTripType offsets{"timestamp_offset", "TIMESTAMP", "TIMESTAMP",
                        {{lite_text("2024-03-01 10:00:00+05:00"), "TIMESTAMP '2024-03-01 05:00:00'"},
                         {lite_text("2024-03-01T10:00Z"), "TIMESTAMP '2024-03-01 10:00:00'"},
                         {lite_text("2024-12-31 23:30:00.125-01:00"), "TIMESTAMP '2025-01-01 00:30:00.125'"},
                         {lite_text("2024-03-01 10:00:00"), "TIMESTAMP '2024-03-01 10:00:00'"}}};
  offsets.write = false;
  t.push_back(offsets);
  return t;
}

TEST_F(SqliteRoundTrip, EveryTypeReadsTheSameBothWays) { round_trip(sqlite_types()); }

// Enough rows of each type that the sink inserts them many to a statement, with a batch left
// short at the end: every value is bound as its own, none taken for another row's.
TEST_F(SqliteRoundTrip, ManyRowsOfEveryTypeAreWrittenUnchanged) {
  write_round_trip(sqlite_types(), testing_layer::RoundTripSize{20240612, 150});
}

// A column without a declared type holds whatever it was given: its decimals read as they are
// (or the read fails naming the column and the value), never rounded to the first row's integer.
TEST_F(SqliteRoundTrip, AColumnWithoutATypeKeepsItsDecimals) {
  sqlite3("loose.db", "CREATE TABLE loose (id INTEGER, v); INSERT INTO loose VALUES (1, 1), (2, 2.5), (3, 7.9);");
  ProcResult r = run("src.sqlite", R"({"database": "loose.db", "tableName": "loose"})", "snk.duckdb",
                     R"({"database": "out.duckdb", "tableName": "loose", "mode": "overwrite"})");
  if (r.code != 0) {
    const std::string shown = r.out + r.err;
    EXPECT_NE(shown.find("In (src)"), std::string::npos) << shown;
    EXPECT_NE(shown.find("column v"), std::string::npos) << shown;
    EXPECT_NE(shown.find("2.5"), std::string::npos) << shown;
    return;
  }
  EXPECT_EQ(duck("SELECT string_agg(CAST(v AS DOUBLE)::VARCHAR, ' ' ORDER BY id) AS v FROM o.loose"),
            "[{\"v\":\"1.0 2.5 7.9\"}]\n");
}

}  // namespace
}  // namespace sorbel::e2e
