#pragma once
// src.sqlserver and src.synapse: one query on the server, its rows streamed into the node's
// relation through the spill (every result set the query produces), each cell turned into JSON
// by its column type. Date and time values travel as text and are cast to DuckDB's types in one
// statement once the rows are in.

#include <string>
#include <utility>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/connectors/databases/sqlserver/connection.h"
#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

struct SqlServerSourceSettings {
  std::string relation;  // the node id
  SqlServerConnectSettings connection;
  std::string query;
};

SqlServerSourceSettings sqlserver_source_settings(const Json& settings);

// A decimal's text with exactly `scale` fraction digits ("123.45", "-0.005"; no "." at scale
// 0), made from FreeTDS's text of the value so that no digit is lost on the way through JSON.
std::string sqlserver_decimal_text(std::string_view client_text, int scale);

// The JSON value of one cell, by its column's kind: booleans, exact integers, numbers (NaN and
// the infinities as null), decimals as text, GUIDs in lower case, dates and times as text
// (datetime rounded to the millisecond, datetime2 and time cut after the sixth fraction digit,
// datetimeoffset in its own local time with its offset), bytes as padded standard base64, text
// as it is; null for SQL NULL.
Json sqlserver_cell_to_json(const TdsColumn& column, const TdsCell& cell);

// The (column, DuckDB type) pairs of the date and time columns, in column order.
std::vector<std::pair<std::string, std::string>> sqlserver_cast_columns(const std::vector<TdsColumn>& columns);

// Summary "sqlserver: materialized {n} rows into {relation}". Errors: the spill's creation error
// and the bridge's load error unchanged; Query "sqlserver source: {}" around the connect text,
// "query: {}", "row stream: {}" (a server error among the results), "write row: {}" or
// "finalize: {}" (a query that returns no rows fails here: nothing types an empty result); the
// error of the cast statement unchanged. The run's cancel flag is not read: a long query runs
// to its end.
Result<std::string> run_sqlserver_source(const NativeCall& call);

}  // namespace sorbel
