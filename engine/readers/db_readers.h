#pragma once
// SELECT bodies of the sources that read an attached database or a lakehouse table: the
// server databases the setup SQL attaches as sorbel_src, SQLite and DuckDB files, Iceberg and
// Delta tables. Each returns the SELECT or the error text for the node.

#include <expected>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"

namespace sorbel {

// src.postgres, src.cockroach, src.pgvector, src.redshift, src.mysql, src.mariadb,
// src.motherduck, src.ducklake, src.bigquery and src.quack: a whole table of sorbel_src, or the
// node's query (run on the server through postgres_query / mysql_query with pushdown).
std::expected<std::string, std::string> build_db_source_sql(std::string_view component_id, const Json& props);
std::expected<std::string, std::string> build_sqlite_source_sql(const Json& props);
std::expected<std::string, std::string> build_duckdb_source_sql(const Json& props);
// iceberg_scan of a path, or a table of the REST catalog attached as sorbel_src.
std::expected<std::string, std::string> build_iceberg_read_sql(const Json& props);
std::string build_delta_read_sql(const Json& props);

}  // namespace sorbel
