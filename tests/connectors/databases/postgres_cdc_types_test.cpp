// How change capture types PostgreSQL columns and writes positions and commit times.

#include <gtest/gtest.h>

#include "engine/connectors/databases/postgres/cdc.h"

namespace sorbel {
namespace {

// Type names are matched after trimming and without regard to case. A type with no cast of its own
// keeps the plain quoted column.
TEST(PostgresCdcTypes, ColumnExpressions) {
  struct Case {
    const char* type;
    const char* expr;
  };
  // The substr from 3 skips the \x that starts PostgreSQL's hex text for bytea. numeric(40,2)
  // stays uncast because DuckDB decimals stop at 38 digits, and bare numeric because it declares
  // no scale.
  const Case cases[] = {
      {"integer[]", "\"c\""},
      {" SMALLINT ", "CAST(\"c\" AS SMALLINT)"},
      {"integer", "CAST(\"c\" AS INTEGER)"},
      {"bigint", "CAST(\"c\" AS BIGINT)"},
      {"real", "CAST(\"c\" AS FLOAT)"},
      {"double precision", "CAST(\"c\" AS DOUBLE)"},
      {"boolean", "CAST(\"c\" AS BOOLEAN)"},
      {"date", "CAST(\"c\" AS DATE)"},
      {"uuid", "CAST(\"c\" AS UUID)"},
      {"jsonb", "CAST(\"c\" AS JSON)"},
      {"bytea", "from_hex(substr(\"c\", 3))"},
      {"timestamp(3) with time zone", "CAST(\"c\" AS TIMESTAMPTZ)"},
      {"timestamp without time zone", "CAST(\"c\" AS TIMESTAMP)"},
      {"time without time zone", "CAST(\"c\" AS TIME)"},
      {"time with time zone", "\"c\""},
      {"numeric(10)", "CAST(\"c\" AS DECIMAL(10,0))"},
      {"numeric(10,2)", "CAST(\"c\" AS DECIMAL(10,2))"},
      {"numeric(40,2)", "\"c\""},
      {"numeric", "\"c\""},
      {"character varying(20)", "\"c\""},
      {"interval", "\"c\""},
  };
  for (const Case& c : cases) EXPECT_EQ(postgres_cdc_column_expr(c.type, "c"), c.expr) << c.type;
  EXPECT_EQ(postgres_cdc_column_expr("integer", "a\"b"), "CAST(\"a\"\"b\" AS INTEGER)");
}

TEST(PostgresCdcTypes, PositionsAndCommitTimes) {
  // The upper 32 bits, a slash, then the lower 32 bits, both in hex without padding: 0x1000000
  // gives 0/1000000.
  EXPECT_EQ(postgres_lsn_text(0x16B374D848ULL), "16/B374D848");
  EXPECT_EQ(postgres_lsn_text(0x1000000ULL), "0/1000000");
  EXPECT_EQ(postgres_lsn_text(0), "0/0");
  // Times count microseconds from the start of 2000 in UTC. For -1 the split must round down,
  // giving second 59 and fraction 999999.
  EXPECT_EQ(postgres_commit_time_text(0), "2000-01-01 00:00:00.000000+00");
  EXPECT_EQ(postgres_commit_time_text(-1), "1999-12-31 23:59:59.999999+00");
  // 2024-02-29 12:34:56.000789 UTC
  EXPECT_EQ(postgres_commit_time_text(762525296000789LL), "2024-02-29 12:34:56.000789+00");
}

}  // namespace
}  // namespace sorbel
