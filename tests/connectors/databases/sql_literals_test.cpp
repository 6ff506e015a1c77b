/*
 * Renders JSON values as SQL literals and compares the text for each dialect; no SQL is run. A
 * single parameterised test body serves the whole table: it parses the JSON text of a case, passes
 * the value with its column type and dialect to the renderer, and expects an exact string. Null is
 * the same word in the dialects tried, while booleans, text, dates and nested values differ. A new
 * rule is covered by adding a row to the table, not another test body.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/connectors/databases/sql_literals.h"

using namespace sorbel;

namespace {

// The fields are views, so a case must point at text that outlives the test run, as the string
// literals in the table do.
struct LiteralCase {
  std::string_view name;
  std::string_view value;  // JSON text
  // The type only shapes strings, and only for Oracle, Teradata and Db2 in these cases; numbers,
  // objects and the other dialects ignore it. Teradata takes TIMESTAMP(0) as a timestamp, but
  // TIME(6) falls back to a plain literal.
  std::optional<std::string_view> type;
  LiteralDialect dialect;
  // For SqlServer a NUL character splits the text into pieces joined by NCHAR(0), with no empty
  // piece after a trailing one. The leading cast to NVARCHAR(MAX) makes the whole concatenation a
  // MAX value, so long text is not cut at the ordinary NVARCHAR limit.
  std::string_view expected;
};

class SqlLiteral : public testing::TestWithParam<LiteralCase> {};

TEST_P(SqlLiteral, Renders) {
  const auto& c = GetParam();
  Json value = Json::parse(c.value);
  EXPECT_EQ(render_sql_literal(value, c.type, c.dialect), c.expected);
}

using D = LiteralDialect;
constexpr std::nullopt_t kNoType = std::nullopt;

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SqlLiteral,
    testing::Values(
        LiteralCase{"null_every_dialect", "null", "DATE", D::Oracle, "NULL"},
        LiteralCase{"null_cql", "null", kNoType, D::Cql, "NULL"},
        LiteralCase{"true_warehouse", "true", kNoType, D::Warehouse, "TRUE"},
        LiteralCase{"false_warehouse", "false", kNoType, D::Warehouse, "FALSE"},
        LiteralCase{"true_cql", "true", kNoType, D::Cql, "true"},
        LiteralCase{"true_oracle", "true", kNoType, D::Oracle, "1"},
        LiteralCase{"false_sqlserver", "false", kNoType, D::SqlServer, "0"},
        LiteralCase{"true_teradata", "true", kNoType, D::Teradata, "1"},
        LiteralCase{"true_db2", "true", kNoType, D::Db2, "1"},
        LiteralCase{"integer", "-42", kNoType, D::SqlServer, "-42"},
        LiteralCase{"float_keeps_point", "1.0", kNoType, D::Warehouse, "1.0"},
        LiteralCase{"float_shortest", "1.5", kNoType, D::Cql, "1.5"},
        LiteralCase{"number_ignores_date_type", "20240501", "DATE", D::Oracle, "20240501"},
        LiteralCase{"warehouse_doubles_backslash_and_quote", R"("it's C:\\dir")", kNoType, D::Warehouse,
                    R"('it''s C:\\dir')"},
        LiteralCase{"sqlserver_keeps_backslash", R"("it's C:\\dir")", kNoType, D::SqlServer, R"(N'it''s C:\dir')"},
        // A plain literal would reach an NVARCHAR column in the database's code page, as "?".
        LiteralCase{"sqlserver_unicode_text", R"("Ωμέγα 東京")", kNoType, D::SqlServer, "N'Ωμέγα 東京'"},
        LiteralCase{"sqlserver_nul_spliced", R"("a\u0000b\u0000")", kNoType, D::SqlServer,
                    "CAST(N'' AS NVARCHAR(MAX)) + N'a' + NCHAR(0) + N'b' + NCHAR(0)"},
        LiteralCase{"injection_stays_inside_literal", R"("x'); DROP TABLE t; --")", kNoType, D::Db2,
                    "'x''); DROP TABLE t; --'"},
        LiteralCase{"oracle_date_trimmed_any_case", R"("2024-05-01")", " date ", D::Oracle,
                    "TO_DATE('2024-05-01', 'YYYY-MM-DD')"},
        LiteralCase{"oracle_timestamp_tz", R"("2024-05-01 12:00:00 +02:00")", "TIMESTAMP(6) WITH TIME ZONE",
                    D::Oracle, "TO_TIMESTAMP_TZ('2024-05-01 12:00:00 +02:00', 'YYYY-MM-DD HH24:MI:SS.FF6 TZR')"},
        LiteralCase{"oracle_timestamptz", R"("t")", "timestamptz", D::Oracle,
                    "TO_TIMESTAMP_TZ('t', 'YYYY-MM-DD HH24:MI:SS.FF6 TZR')"},
        LiteralCase{"oracle_timestamp", R"("2024-05-01 12:00:00")", "TIMESTAMP(6)", D::Oracle,
                    "TO_TIMESTAMP('2024-05-01 12:00:00', 'YYYY-MM-DD HH24:MI:SS.FF6')"},
        LiteralCase{"oracle_datetime", R"("t")", "datetime", D::Oracle, "TO_TIMESTAMP('t', 'YYYY-MM-DD HH24:MI:SS.FF6')"},
        LiteralCase{"oracle_datetime2_plain", R"("2024-05-01")", "DATETIME2", D::Oracle, "'2024-05-01'"},
        LiteralCase{"oracle_varchar_plain", R"("a")", "VARCHAR2(10)", D::Oracle, "'a'"},
        LiteralCase{"teradata_time", R"("12:30:00")", "TIME", D::Teradata, "TIME '12:30:00'"},
        LiteralCase{"teradata_time_precision_plain", R"("12:30:00")", "TIME(6)", D::Teradata, "'12:30:00'"},
        LiteralCase{"teradata_date", R"("2024-05-01")", "date", D::Teradata, "DATE '2024-05-01'"},
        LiteralCase{"teradata_timestamp", R"("2024-05-01 12:30:00")", "TIMESTAMP(0)", D::Teradata,
                    "TIMESTAMP '2024-05-01 12:30:00'"},
        LiteralCase{"db2_timestamp", R"("2024-05-01 12:30:00")", "timestamp", D::Db2,
                    "TIMESTAMP('2024-05-01 12:30:00')"},
        LiteralCase{"db2_date", R"("2024-05-01")", "DATE", D::Db2, "DATE('2024-05-01')"},
        LiteralCase{"db2_time", R"("12:30:00")", "TIME", D::Db2, "TIME('12:30:00')"},
        LiteralCase{"sqlserver_ignores_type", R"("2024-05-01")", "DATE", D::SqlServer, "N'2024-05-01'"},
        LiteralCase{"warehouse_ignores_type", R"("2024-05-01")", "DATE", D::Warehouse, "'2024-05-01'"},
        LiteralCase{"array_warehouse", "[1,2]", kNoType, D::Warehouse, "PARSE_JSON('[1,2]')"},
        LiteralCase{"array_sqlserver", "[1,2]", kNoType, D::SqlServer, "N'[1,2]'"},
        LiteralCase{"object_quote_warehouse", R"({"q":"it's"})", kNoType, D::Warehouse,
                    R"(PARSE_JSON('{"q":"it''s"}'))"},
        LiteralCase{"object_ignores_type", R"({"a":1})", "DATE", D::Db2, R"('{"a":1}')"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
