#pragma once
// SELECT bodies of the sources DuckDB reads from files or literals: Parquet, JSON, Avro,
// geospatial files, file geodatabases, Hugging Face datasets, inline rows and file lists. The
// extensions they need come from the node's setup SQL.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"

namespace sorbel {

// The configuration error of a file source (src.csv, src.tsv, src.parquet, src.json, src.jsonl,
// src.avro, src.excel, src.spatial, src.gdb, src.iceberg, src.delta) whose "path" is absent,
// not a string or blank: "path is not set: name the file this source reads". DuckDB would
// otherwise read whatever an empty pattern matches (every CSV file of the working folder).
// nullopt for a path that is set, for src.iceberg on a REST catalog ("catalog": "rest"), and for
// every other component.
std::optional<std::string> missing_source_path(std::string_view component_id, const Json& props);

// SELECT <columns or *> FROM read_parquet('<path>').
std::string build_parquet_read_sql(const Json& props);
// read_json_auto with format, sample size and records-path unnesting. Reads the first bytes of
// a local file when the format is to be sniffed (a "[" makes it an array). With declared columns
// (the node's `schema`) the records are read with exactly those columns, each value's own text
// (a string without its quotes, a number as written, an object as its JSON) converted to the
// declared type with the declared date format, so that no guess of DuckDB's comes first (a text
// column read as JSON keeps its quotes; a decimal read as DOUBLE rounds); with a records path or
// flattening, the declared columns of the unnested rows are converted from their JSON text the
// same way and the others kept. A value that does not convert fails the read naming the column
// and the value (NULL instead with ignoreErrors).
std::string build_json_read_sql(const Json& props, const std::vector<Column>& declared);
std::string build_json_read_sql(const Json& props);
std::string build_avro_read_sql(const Json& props);
// read_parquet for (Geo)Parquet paths, ST_Read otherwise.
std::string build_spatial_read_sql(const Json& props);
std::string build_gdb_read_sql(const Json& props);
std::string build_hf_read_sql(const Json& props);
// The dataset file's address that build_hf_read_sql reads: "hf://datasets/{repo}/{path}", or
// "hf://datasets/{repo}@{revision}/{path}" with a revision; the repository without its hf:// and
// datasets/ prefixes and surrounding "/", the path trimmed and without leading "/".
std::string hf_dataset_address(const Json& props);
// Constant text columns repeated "rowCount" times; every value is a text literal, never SQL.
std::string build_inline_source_sql(const Json& props);
// One row per file matched by "path", or by "directory" and "pattern"; error text without either.
std::expected<std::string, std::string> build_filelist_sql(const Json& props);

}  // namespace sorbel
