#pragma once
// snk.sqlserver and snk.synapse written row by row (the node asked for "bulk": false, or for an
// upsert): the upstream rows are read as JSON, the table is created when missing, and the rows
// go in batches of literal values, as multi-row INSERTs or, for an upsert, as MERGEs keyed on
// the conflict columns.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/connectors/databases/sqlserver/connection.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

struct SqlServerSinkSettings {
  std::string relation;
  SqlServerConnectSettings connection;
  std::string schema = "dbo";
  std::string table;
  std::string mode = "append";
  std::vector<std::string> conflict_columns;  // an upsert when not empty
  std::string delete_value = "delete";
  std::optional<std::string> delete_column;
  std::uint64_t batch_size = 1000;
};

SqlServerSinkSettings sqlserver_sink_settings(const Json& settings);

// The SQL Server column type for a DuckDB type text (trimmed, any case): DECIMAL and NUMERIC
// keep their text (NUMERIC spelt DECIMAL), the fixed table of the integer, float, time, UUID and
// blob types, and NVARCHAR(MAX) for everything else (text, lists, structs, JSON, intervals).
std::string sqlserver_column_type(std::string_view duckdb_type);

// Every statement text of one write, derived once from the first upstream row.
struct SqlServerWritePlan {
  std::vector<std::string> columns;       // all columns, in the first row's order
  std::vector<std::string> column_types;  // the DuckDB type of each (VARCHAR when unknown)
  std::string create;                     // IF OBJECT_ID(N'...', 'U') IS NULL CREATE TABLE ...
  std::string truncate;                   // TRUNCATE TABLE [db].[schema].[table]
  bool upsert = false;
  // The table is emptied before the rows go in: mode "truncate", and mode "overwrite" (which
  // would otherwise append a second copy on every run).
  bool empty_first = false;
  // The write runs in one transaction (an upsert, or a write that empties the table first), so
  // that a refused batch leaves the table as it was.
  bool transactional = false;
  std::string statement_head;  // "INSERT INTO ... VALUES " or "MERGE INTO ... USING (VALUES "
  std::string statement_tail;  // "" or ") AS s (...) ON ... ;"
};

// The plan for `columns` (the first row's keys) with the DuckDB types by name (a column the map
// lacks is VARCHAR). The delete column is neither created nor inserted.
SqlServerWritePlan sqlserver_write_plan(const SqlServerSinkSettings& settings, std::vector<std::string> columns,
                                        const std::map<std::string, std::string>& duckdb_types);

// "(v1, v2, ...)": the row's values for every column of the plan as SQL Server literals (NULL for
// a missing key or a row that is not an object).
std::string sqlserver_row_tuple(const SqlServerWritePlan& plan, const Json& row);

// The statement of one batch of rows.
std::string sqlserver_batch_statement(const SqlServerWritePlan& plan, std::span<const JsonValue> rows);

// Reads the upstream relation, then connects, creates the table when missing, empties it for
// "truncate" and "overwrite", and sends the rows in batches (the cancel flag is read before
// each). Summary "sqlserver: {inserted|merged} {n} rows into [db].[schema].[table]", or
// "sqlserver: 0 rows to insert into [schema].[table]" for no rows (nothing is contacted).
// Errors: DuckDB's read error unchanged; Query "sqlserver: upstream rows aren't JSON objects";
// the bridge's load error; Query "sqlserver sink: {}" around the connect text, "create table:
// {}", "truncate table: {}", "begin transaction: {}", "execute: {}" or "commit: {}"; Cancelled.
// An upsert and an emptying write run in one transaction that a failure or a cancel rolls back;
// an append commits batch by batch, so the batches before a failure stay written.
Result<std::string> run_sqlserver_sink(const NativeCall& call);

}  // namespace sorbel
