// The field ids the table formats write into their Parquet files go through DuckDB's writer as
// its FIELD_IDS option: the ids a reader matches columns by must come out of the file, for a
// struct's fields as for top-level columns, and for names that need quoting.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "engine/connectors/lakehouse/shared/parquet_field_ids.h"
#include "tests/exec/exec_test_support.h"
#include "tests/support/native_stage_call.h"

namespace sorbel {
namespace {

TEST(ParquetFieldIds, DuckDbWritesEveryIdIntoTheFile) {
  const std::vector<ParquetFieldId> columns = {
      {"Mixed Case", 7, {}},
      {"s", 3, {{"x", 4, {}}, {"it's \"q\"", 5, {}}}},
      {"_ducklake_internal_row_id", 2147483646, {}},
  };
  const std::string ids = parquet_field_ids(columns);
  EXPECT_EQ(ids, R"({"Mixed Case": 7, "s": {__duckdb_field_id: 3, "x": 4, "it's ""q""": 5}, )"
                 R"("_ducklake_internal_row_id": 2147483646})");

  testing_support::ScratchDir scratch;
  const std::string file = (scratch.path() / "ids.parquet").string();
  const std::string database = (scratch.path() / "run.duckdb").string();
  const Json written = testing_support::query_rows_json(
      testing_support::real_duckdb(), database,
      "COPY (SELECT 1 AS \"Mixed Case\", {'x': 2, 'it''s \"q\"': 'v'} AS s, 9::BIGINT AS _ducklake_internal_row_id) TO '" +
          file + "' (FORMAT parquet, FIELD_IDS " + ids + ");");
  ASSERT_FALSE(written.is_string()) << written.dump();
  const Json rows = testing_support::query_rows_json(
      testing_support::real_duckdb(), database,
      "SELECT name, field_id FROM parquet_schema('" + file + "') WHERE field_id IS NOT NULL ORDER BY field_id;");
  EXPECT_EQ(rows, Json::parse(R"([{"name": "s", "field_id": 3}, {"name": "x", "field_id": 4},
                                  {"name": "it's \"q\"", "field_id": 5}, {"name": "Mixed Case", "field_id": 7},
                                  {"name": "_ducklake_internal_row_id", "field_id": 2147483646}])"));
}

}  // namespace
}  // namespace sorbel
