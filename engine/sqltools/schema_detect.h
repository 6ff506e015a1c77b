#pragma once
// Which columns a source yields and what its first rows look like, found without running the
// user's pipeline: DuckDB describes what it reads itself, SQL Server's catalog describes its
// queries, and any other source runs once into a private Parquet file that is then described.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"

namespace sorbel {

struct EngineContext;

struct SchemaProbe {
  std::vector<Column> columns;  // in the order the source yields them
  std::vector<JsonValue> rows;  // sample rows; empty when the sample could not be read
};

// Columns and up to 8 sample rows of a source of kind `kind` (the component id without "src.")
// with node properties `properties` (connection references already merged; ${ENV:NAME}
// references are expanded here). May start DuckDB processes and, for sources DuckDB cannot
// read itself, one probe run of at most 100 rows with state commits off; the probe's Parquet
// file lives in a private folder that is removed on every path. With the context's confinement
// no probe run is made (Unsupported "autodetect: src.{kind} is read by running it, which
// {refusal}"), and ${ENV:NAME} references stay as written unless it reads the environment. Errors are Query ones, except the
// Unsupported refusals and the driver's and run entry's own errors (missing DuckDB, policy
// refusal, cancellation), which come back unchanged. Blocks the calling thread; concurrent calls
// never share a file.
Result<SchemaProbe> autodetect_source_schema(const EngineContext& ctx, std::string_view kind,
                                             const Json& properties);

// The columns of a source DuckDB reads itself (files, object stores, attached databases), by a
// DESCRIBE of what the source reads, no sample rows and no probe run; none for any other kind.
// DuckDB's failure to read it is the Query error.
std::optional<Result<std::vector<Column>>> describe_source_columns(const EngineContext& ctx, std::string_view kind,
                                                                   const Json& properties);

// DESCRIBE of `sql` (trimmed, trailing ";" dropped) and its first `limit` rows, on an in-memory
// database. DuckDB's failure is returned; output that is not JSON is a Query error.
Result<SchemaProbe> describe_query_sample(const EngineContext& ctx, std::string_view sql,
                                          std::uint64_t limit);
// The same against the DuckDB database file `database`, with up to 1000000 rows.
Result<SchemaProbe> describe_query_in_database(const EngineContext& ctx, const std::string& database,
                                               std::string_view sql);

// ---- Pieces of the source probes, exposed for the editor and for tests ----

// The query a SQL Server or Synapse source reads: the first non-blank of "query" and "sql"
// (trimmed), else "SELECT * FROM [schema].[table]" from "tableName"/"table" and "schema"
// (default dbo) with "]" doubled; none without either.
std::optional<std::string> sqlserver_source_query(const Json& props);

// The query of a general probe, limited to `limit` rows in the dialect of `kind` (ROWNUM for
// oracle, TOP for sqlserver, synapse and teradata, LIMIT otherwise), from "query"/"sql" or from
// "tableName" (with "schema"), identifiers quoted; none without query and table.
std::optional<std::string> limited_probe_query(std::string_view kind, const Json& props,
                                               std::uint64_t limit);

// The column type of a SQL Server system_type_name ("nvarchar(50)" -> string, "bit" -> bool),
// read from its base type: the part before the first "(" or blank, trimmed, in any letter case.
// SQL Server's "timestamp" is its row-version type and gives binary.
ColumnType sqlserver_type_to_column_type(std::string_view system_type_name);

// The columns of the rows sys.dm_exec_describe_first_result_set returned for `query`, one per
// row with a text "name" (rows without one are passed over here and in the sample query alike,
// so the two stay in step). "is_nullable" 0 or false makes a NOT NULL column; any other value,
// or none, a nullable one.
// Fails with "autodetect: SQL Server returned no columns ..." when there are no rows and
// "autodetect: SQL Server described 0 usable columns" when no row has a text name.
Result<std::vector<Column>> sqlserver_catalog_columns(const std::vector<JsonValue>& rows,
                                                      std::string_view query);

// The sample query over `query` for the described catalog rows: types SQL Server cannot hand
// over as they are (sql_variant, geometry, geography, hierarchyid) are converted to text.
std::string sqlserver_sample_query(const std::vector<JsonValue>& rows, std::string_view query,
                                   std::uint64_t limit);

// The probe pipeline document (as JSON) that runs source `component_id` with `properties` into
// the Parquet file `parquet_path`; `prefix` is "sorbel_inspect" or "probe", naming its nodes.
Json probe_pipeline_json(std::string_view prefix, std::string_view component_id,
                         const Json& properties, const std::filesystem::path& parquet_path);

}  // namespace sorbel
