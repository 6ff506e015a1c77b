#pragma once
// SQL literals for the sinks that write into database engines other than DuckDB by sending
// INSERT or MERGE statements with the row values spelled out.

#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"

namespace sorbel {

// The engine family a literal is written for. The numbering is stable.
enum class LiteralDialect {
  Warehouse = 0,  // Snowflake, Databricks
  Oracle = 1,
  SqlServer = 2,
  Cql = 3,  // Cassandra
  Teradata = 4,
  Db2 = 5,
};

// The literal text of one JSON value of a row:
//   null            -> NULL
//   boolean         -> TRUE/FALSE (Warehouse), true/false (Cql), 1/0 (the others)
//   number          -> its compact JSON text, unquoted
//   string          -> '...' with single quotes doubled (Warehouse also doubles backslashes,
//                      which its string literals treat as escapes; SqlServer writes N'...',
//                      with any NUL spliced in as NCHAR(0)); for Oracle, Teradata and
//                      Db2 a date, time or timestamp `column_type` (trimmed, any case) wraps
//                      the literal in that engine's conversion
//   array or object -> its compact JSON text quoted like a string, inside PARSE_JSON(...) in
//                      Warehouse, as N'...' in SqlServer
// Never fails; safe on any thread.
std::string render_sql_literal(const Json& value, std::optional<std::string_view> column_type,
                               LiteralDialect dialect);

}  // namespace sorbel
