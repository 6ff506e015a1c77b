#pragma once
// The sinks that write a relation into an ODBC database one INSERT statement per row, with the
// values spelled out as literals (DB2 and Teradata): create the table when missing, then, in one
// transaction, empty it in overwrite mode and insert every row.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "engine/exec/engine_context.h"
#include "engine/connectors/databases/sql_literals.h"

namespace sorbel {

struct OdbcInsertSink {
  std::string_view word;              // "db2", "teradata": first word of every message
  std::string upstream;               // relation of the run database
  std::string connection_string;
  std::string table;                  // as configured; the summary names it
  std::string target;                 // quoted (and qualified) name in the statements
  bool overwrite = false;
  LiteralDialect dialect = LiteralDialect::Db2;
  // The outside column type of an upper-cased, trimmed DuckDB type.
  std::function<std::string(std::string_view)> column_type;
  // Error-text fragments that mean "the table already exists" (besides "already exists").
  std::vector<std::string_view> exists_markers;
};

// "{word}: {inserted|overwrote with} {n} rows into {table}", or "{word}: 0 rows to insert into
// {table}" without connecting when the upstream is empty. A failure after the table exists
// rolls the transaction back, so the table keeps the rows it had: Query "{word}: begin: {}",
// "{word}: clear table: {}", "{word}: insert row {n}: {} (nothing was written: the table keeps
// its earlier rows)", "{word}: commit: {}", or Cancelled.
Result<std::string> run_odbc_insert_sink(const EngineContext& ctx, const std::string& run_db,
                                         const OdbcInsertSink& sink);

// The outside column types of the two dialects, by DuckDB type (any case, trimmed here).
std::string db2_column_type(std::string_view duckdb_type);
std::string teradata_column_type(std::string_view duckdb_type);


}  // namespace sorbel
