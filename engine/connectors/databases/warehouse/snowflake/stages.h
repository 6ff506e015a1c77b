#pragma once
// The Snowflake sink and source stages. The sink reads its upstream rows, creates the table when
// missing (types from the upstream relation), empties it in overwrite mode and sends the rows as
// multi-row INSERT statements, or MERGE statements with upsert keys. The source runs one
// statement, stages every result partition's rows as text and lets DuckDB type the landed table
// from Snowflake's column types.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/connectors/databases/warehouse/snowflake/jwt.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

struct SnowflakeSinkSettings {
  std::string relation;
  std::string account;
  std::string database;
  std::string table;
  std::vector<std::string> conflict_columns;
  std::string delete_value = "delete";
  std::optional<std::string> endpoint;
  SnowflakeAuth auth;
  std::optional<std::string> schema;  // "PUBLIC" when absent
  std::optional<std::string> warehouse;
  std::optional<std::string> role;
  std::optional<std::string> delete_column;
  std::uint64_t batch_size = 1000;
  bool overwrite = false;
};

struct SnowflakeSourceSettings {
  std::string relation;  // the node id
  std::string account;
  std::string query;
  std::optional<std::string> endpoint;
  SnowflakeAuth auth;
  std::optional<std::string> database;
  std::optional<std::string> schema;
  std::optional<std::string> warehouse;
  std::optional<std::string> role;
};

// The records as the node compiler writes them (the Snowflake and Databricks section of
// engine/plan/compilers/databases/driver_compiler.cpp).
SnowflakeSinkSettings snowflake_sink_settings(const Json& settings);
SnowflakeSourceSettings snowflake_source_settings(const Json& settings);

// The Snowflake column type of a created table for a DuckDB type (trimmed, any case): DECIMAL
// and NUMERIC keep their precision and scale, the integers become BIGINT, the floats DOUBLE, the
// dates, times and timestamps their Snowflake kind, everything else VARCHAR.
std::string snowflake_column_type(std::string_view duckdb_type);

// One column of a result, from its "resultSetMetaData.rowType" entry.
struct SnowflakeResultColumn {
  std::string name;           // unique within the result
  std::string type = "text";  // lower case
  std::int64_t scale = 0;
  std::int64_t precision = 38;
};

// The columns of a result in order, names made unique. Query "Snowflake response missing
// resultSetMetaData.rowType" without the array, "Snowflake rowType has a column with no name;
// cannot align result columns" for an entry without a name.
Result<std::vector<SnowflakeResultColumn>> snowflake_result_columns(const Json& result);

// The DuckDB expression that turns the column's staged text into its value (the quoted column
// for types that stay text).
std::string snowflake_column_cast(const SnowflakeResultColumn& column);

// Executors. Errors: those of the DuckDB reads, of snowflake_keypair_jwt (Config, before any
// request), of the SQL API client (Query) and of the spill, Cancelled between batches or
// partitions; a batch statement's failure says how many rows earlier batches wrote, which stay.
Result<std::string> run_snowflake_sink(const NativeCall& call);
Result<std::string> run_snowflake_source(const NativeCall& call);

}  // namespace sorbel
