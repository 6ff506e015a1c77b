#pragma once
// SELECT bodies of the sources DuckDB reads from files or literals: Parquet, JSON, Avro,
// geospatial files, file geodatabases, Hugging Face datasets, inline rows and file lists. The
// extensions they need come from the node's setup SQL.

#include <expected>
#include <string>

#include "engine/base/json_value.h"

namespace sorbel {

// SELECT <columns or *> FROM read_parquet('<path>').
std::string build_parquet_read_sql(const Json& props);
// read_json_auto with format, sample size and records-path unnesting. Reads the first bytes of
// a local file when the format is to be sniffed (a "[" makes it an array).
std::string build_json_read_sql(const Json& props);
std::string build_avro_read_sql(const Json& props);
// read_parquet for (Geo)Parquet paths, ST_Read otherwise.
std::string build_spatial_read_sql(const Json& props);
std::string build_gdb_read_sql(const Json& props);
std::string build_hf_read_sql(const Json& props);
// Constant text columns repeated "rowCount" times; every value is a text literal, never SQL.
std::string build_inline_source_sql(const Json& props);
// One row per file matched by "path", or by "directory" and "pattern"; error text without either.
std::expected<std::string, std::string> build_filelist_sql(const Json& props);

}  // namespace sorbel
