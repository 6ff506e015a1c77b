#pragma once
// The top-level columns of a Parquet file as its footer lists them (name, field id, whether the
// column is nested), read from the footer's schema without DuckDB: a lakehouse reader decides
// from them whether a file's columns can be read by name, which DuckDB scans in parallel, rather
// than by field id.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

struct ParquetTopColumn {
  std::string name;
  std::optional<int> field_id;
  bool nested = false;
};

// The most footer bytes read for the schema; a footer whose schema lies past them is not read.
inline constexpr std::size_t kMaxParquetSchemaBytes = 4u << 20;

// The top-level columns of the Parquet file at `path`, in file order. None when the file cannot
// be read, is not a plain Parquet file (an encrypted footer included), or its schema is not
// within kMaxParquetSchemaBytes or does not parse.
std::optional<std::vector<ParquetTopColumn>> parquet_top_columns(const std::filesystem::path& path);

// The same from the bytes of a footer's FileMetaData (the Thrift compact encoding), as far as
// they go.
std::optional<std::vector<ParquetTopColumn>> parquet_top_columns_of_footer(std::string_view footer);

}  // namespace sorbel
