#pragma once
// The field ids of a Parquet file that a table format writes (Iceberg's field ids, DuckLake's
// column ids), as DuckDB's Parquet writer takes them: the FIELD_IDS option of COPY ... (FORMAT
// parquet), so that readers match the file's columns by id rather than by name.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sorbel {

// One column of the file: its name, its field id, and a struct's fields.
struct ParquetFieldId {
  std::string name;
  std::int64_t id = 0;
  std::vector<ParquetFieldId> children;
};

// The value of the FIELD_IDS option for `columns`, each name quoted as an identifier and a
// struct's fields inside its own entry after its id: {"a": 1, "s": {__duckdb_field_id: 2, "x": 3}}.
std::string parquet_field_ids(std::span<const ParquetFieldId> columns);

}  // namespace sorbel
