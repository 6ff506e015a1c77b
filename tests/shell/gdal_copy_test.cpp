#include "duckdb-shell/functions/spatial/gdal_copy.h"

#include <gtest/gtest.h>

#include <string>

namespace sorbel::shell {
namespace {

TEST(GdalCopy, ReadsTheStatementSnkSpatialWrites) {
  auto copy = parse_gdal_copy(
      "COPY (SELECT * FROM \"a) TO 'x'\" WHERE s = ')') TO 'out/it''s.gpkg' (FORMAT GDAL, DRIVER 'GPKG', "
      "LAYER_CREATION_OPTIONS 'ENCODING=UTF-8');");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->query, "SELECT * FROM \"a) TO 'x'\" WHERE s = ')'");
  EXPECT_EQ(copy->path, "out/it's.gpkg");
  EXPECT_EQ(copy->driver, "GPKG");
  EXPECT_EQ(copy->layer_options, "ENCODING=UTF-8");
  auto lower = parse_gdal_copy("copy (select 1) to 'a.geojson' (driver 'GeoJSON', format 'gdal')");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->driver, "GeoJSON");
}

TEST(GdalCopy, LeavesEveryOtherStatementToDuckDb) {
  for (const char* other : {
           "COPY (SELECT 1) TO 'a.parquet' (FORMAT PARQUET)",
           "COPY (SELECT 1) TO 'a.gpkg' (FORMAT GDAL)",                             // no driver
           "COPY (SELECT 1) TO 'a.gpkg' (FORMAT GDAL, DRIVER 'GPKG', SRS 'EPSG:4326')",  // an option it does not write
           "COPY (SELECT 1) TO 'a.gpkg' (FORMAT GDAL, DRIVER 'GPKG'); SELECT 2",
           "COPY t TO 'a.gpkg' (FORMAT GDAL, DRIVER 'GPKG')",
           "SELECT 'COPY (SELECT 1) TO ''a'' (FORMAT GDAL, DRIVER ''GPKG'')'",
       })
    EXPECT_FALSE(parse_gdal_copy(other)) << other;
}

TEST(ParquetCopy, FindsTheCopiesToParquetAndTheirQuery) {
  struct Case {
    const char* statement;
    bool parquet;
  };
  const Case cases[] = {
      {"COPY (SELECT * FROM \"a\") TO 'out/x.parquet' (FORMAT PARQUET);", true},
      {"copy (select 1) to 'x.bin' (compression 'zstd', format 'parquet')", true},
      {"COPY (SELECT 1) TO 'x.parquet' (PARTITION_BY (a, b), COMPRESSION zstd)", true},
      {"COPY (SELECT 1) TO 'X.PARQUET'", true},
      {"COPY (SELECT 1) TO 'x.parquet' (FORMAT CSV)", false},
      {"COPY (SELECT 1) TO 'x.csv'", false},
      {"COPY (SELECT 1) TO 'x.parquet' (FORMAT PARQUET); SELECT 2", false},
      {"COPY t TO 'x.parquet' (FORMAT PARQUET)", false},
      {"SELECT 'COPY (SELECT 1) TO ''x.parquet'''", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_parquet_copy(c.statement).has_value(), c.parquet) << c.statement;
  auto copy = parse_parquet_copy("COPY (SELECT ')' AS p FROM \"t(\") TO 'x.parquet' (FORMAT PARQUET)");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->query, "SELECT ')' AS p FROM \"t(\"");
  EXPECT_EQ(copy->target, " TO 'x.parquet' (FORMAT PARQUET)");
}

}  // namespace
}  // namespace sorbel::shell
