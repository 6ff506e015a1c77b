#pragma once
// "COPY (query) TO 'file' (FORMAT GDAL, DRIVER 'name'[, LAYER_CREATION_OPTIONS 'a=b,...'])": the
// statement snk.spatial writes, which our duckdb program runs itself through the GDAL bridge
// when DuckDB's spatial extension is not installed.

#include <optional>
#include <string>
#include <string_view>

namespace sorbel::shell {

struct GdalCopy {
  std::string query;
  std::string path;
  std::string driver;
  std::string layer_options;
};

// The parts of such a statement; nothing for any other statement, a COPY of another format or
// one with an option other than those three.
std::optional<GdalCopy> parse_gdal_copy(std::string_view statement);

// "COPY (query) TO 'file' (FORMAT PARQUET[, ...])", or with no FORMAT to a file named *.parquet:
// DuckDB writes the GeoParquet metadata of a geometry column only when the column's CRS is
// PROJJSON, which our program gives it where the spatial extension is not installed.
struct ParquetCopy {
  std::string query;
  std::string target;  // the statement after the query's closing parenthesis: " TO '...' (...)"
};

// The parts of such a statement; nothing for any other statement.
std::optional<ParquetCopy> parse_parquet_copy(std::string_view statement);

}  // namespace sorbel::shell
