#pragma once
// Reading one query through an ODBC driver into a relation of the run database, and the ODBC
// connection pieces the ODBC sinks share. The driver manager is reached through the ODBC bridge
// (odbc_bridge/), loaded on first use.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/connectors/databases/odbc/odbc_bridge/odbc_bridge.h"
#include "engine/error.h"
#include "engine/exec/engine_context.h"

namespace sorbel {

// Seconds a connect may take before the driver gives up, where the driver takes a limit.
inline constexpr long kOdbcLoginTimeoutSeconds = 30;

// One result column as the reader lands it.
struct OdbcColumnPlan {
  std::uint16_t index = 0;  // 1-based
  std::string key;          // unique among the result's columns
  std::string quoted_key;
  std::string spill_entry;  // "'key': 'VARCHAR'"
  std::string select_expr;  // TRY_CAST(NULLIF("k", '') AS T) AS "k", or "k" AS "k"
};

// The DuckDB type of a described ODBC SQL type; none for text, binary and unknown types.
// NUMERIC/DECIMAL: precision 0 -> 1, above 38 -> 38; scale below 0 -> 0, above precision ->
// precision.
std::optional<std::string> odbc_duckdb_type(std::int16_t sql_type, std::uint64_t column_size,
                                            std::int16_t decimal_digits);

// The plan of a result: keys made unique (a repeated name gets "_1", "_2", ... the first free
// one, exact and case-sensitive), an invalid name becomes "col{index}".
std::vector<OdbcColumnPlan> odbc_column_plan(const std::vector<OdbcColumnInfo>& columns);

// `text` with every password value of `connection_string` (PWD, Password) replaced by "***".
std::string redact_odbc_secrets(std::string text, std::string_view connection_string);

// The loaded bridge. Errors: Other "odbc support could not be loaded: {why}".
Result<const OdbcBridge*> odbc_bridge();

// Runs `query` and lands every row as `relation`: "{word}: materialized {n} rows into {relation}".
// Errors (Query, word first): "ODBC environment", "connect failed", "query failed", "the query
// returned no result set", "column count", "describe column {i}", "column {i} type", "column {i}
// size", "alloc buffers", "bind buffers", "fetch"; "column {i} ({key}): holds a value longer
// than ..." when the driver cut a value it could not hand over whole; Cancelled between batches;
// the spill's errors unchanged.
Result<std::string> odbc_fetch_rows(const EngineContext& ctx, const std::string& run_db,
                                    std::string_view word, const std::string& connection_string,
                                    const std::string& query, std::uint64_t batch_size,
                                    const std::string& relation);

// An open connection, disconnected when dropped.
class OdbcSession {
 public:
  OdbcSession(const OdbcBridge* bridge, OdbcConnection* connection, std::string connection_string)
      : bridge_(bridge), connection_(connection), connection_string_(std::move(connection_string)) {}
  OdbcSession(const OdbcSession&) = delete;
  OdbcSession& operator=(const OdbcSession&) = delete;
  ~OdbcSession() { bridge_->disconnect(connection_); }

  const OdbcBridge& bridge() const { return *bridge_; }
  OdbcConnection* connection() const { return connection_; }
  // Executes one statement; the ODBC error text (passwords redacted) on failure.
  std::optional<std::string> execute(const std::string& sql) const;
  std::string redact(std::string text) const { return redact_odbc_secrets(std::move(text), connection_string_); }

 private:
  const OdbcBridge* bridge_;
  OdbcConnection* connection_;
  std::string connection_string_;
};

// Loads the bridge and connects: Query "{word}: ODBC environment: {}" or "{word}: connect
// failed: {}".
Result<std::unique_ptr<OdbcSession>> odbc_connect(std::string_view word, const std::string& connection_string);


}  // namespace sorbel
