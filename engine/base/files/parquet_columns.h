#pragma once
// The top-level columns of a Parquet file as its footer lists them (name, field id, whether the
// column is nested, or the whole tree of a nested column), read from the footer's schema without
// DuckDB: a lakehouse reader decides
// from them whether a file's columns can be read by name, which DuckDB scans in parallel, rather
// than by field id. And the file's row count from the same footer, so that counting a Parquet
// file starts no DuckDB process.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"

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

// The most footer bytes read for a row count: the footer lists every row group with its column
// chunks, so it grows with the file's row groups and columns.
inline constexpr std::size_t kMaxParquetFooterBytes = 64u << 20;

// The rows of the Parquet file at `path`, from its footer's FileMetaData: its num_rows, which
// must equal the sum of its row groups' num_rows (the rows a scan of the file yields).
// Errors (Query), each naming the file: it cannot be opened or read; it is no Parquet file, or
// its footer is encrypted; its footer is longer than kMaxParquetFooterBytes; the footer is cut
// short or does not parse; its count is negative or disagrees with its row groups'.
Result<std::uint64_t> parquet_footer_row_count(const std::filesystem::path& path);

// The same from the whole footer's bytes (the Thrift compact FileMetaData); `shown` names the
// file in the errors.
Result<std::uint64_t> parquet_footer_row_count_of_footer(std::string_view footer, std::string_view shown);

// A column of a Parquet file as DuckDB reads it, with the field ids of every level: a primitive,
// a struct (its fields), a list (one child, its element) or a map (two children, its key and its
// value). The groups Parquet adds to encode a list or a map (the repeated "list" and "key_value"
// groups, in the standard three-level form and in the older forms readers must still accept) are
// left out; a repeated field outside a list is a list of it.
struct ParquetColumnNode {
  enum class Shape { primitive, structure, list, map };
  std::string name;
  std::optional<int> field_id;
  Shape shape = Shape::primitive;
  std::vector<ParquetColumnNode> children;
};

// The top-level columns of the file at `path` as trees, in file order. None as for
// parquet_top_columns, and for a list or map group that is not laid out as the format says.
std::optional<std::vector<ParquetColumnNode>> parquet_column_tree(const std::filesystem::path& path);
std::optional<std::vector<ParquetColumnNode>> parquet_column_tree_of_footer(std::string_view footer);

}  // namespace sorbel
