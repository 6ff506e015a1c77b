/*
 * Loads the whole upstream relation as JSON rows, creates the outside table if it is missing, and
 * sends one literal INSERT per row over a single ODBC session. DuckDB type names drive two things:
 * the column definitions, through the sink's column_type function, and the spelling of each
 * literal, through its dialect. The order matters: the table is created while autocommit is still
 * on, and only then does the transaction start that covers the clearing and the inserts. A failure
 * after that point goes through one rollback helper, so the table itself may stay but its earlier
 * rows are kept.
 */
#include "engine/connectors/databases/odbc/insert_sink.h"

#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/connectors/databases/odbc/reader.h"
#include "engine/connectors/databases/sql_helpers.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string sink_upper_trimmed(std::string_view type) {
  std::string t(trim_view(type));
  for (char& c : t)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return t;
}

// Compares whole names, so a type with parameters such as "VARCHAR(10)" matches no entry and ends
// in the caller's fallback.
bool type_in(std::string_view t, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (t == n) return true;
  return false;
}

std::string lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// DECIMAL(...) or NUMERIC(...) with NUMERIC spelled DECIMAL.
std::string decimal_spelling(const std::string& t) {
  // Seven characters are the length of "NUMERIC": "NUMERIC(10,2)" becomes "DECIMAL(10,2)",
  // precision and scale untouched.
  return t.starts_with("NUMERIC") ? "DECIMAL" + t.substr(7) : t;
}

}  // namespace

// The tests run on the upper-cased, trimmed name. What no test catches, text and nested types
// included, becomes VARCHAR(4000).
std::string db2_column_type(std::string_view duckdb_type) {
  const std::string t = sink_upper_trimmed(duckdb_type);
  if (t.starts_with("DECIMAL") || t.starts_with("NUMERIC")) return decimal_spelling(t);
  if (type_in(t, {"BOOLEAN", "BOOL", "TINYINT", "UTINYINT", "SMALLINT", "INT2", "USMALLINT"})) return "SMALLINT";
  if (type_in(t, {"INTEGER", "INT", "INT4", "UINTEGER"})) return "INTEGER";
  if (type_in(t, {"BIGINT", "INT8", "UBIGINT"})) return "BIGINT";
  // A HUGEINT has up to 39 digits and a sign, which makes 40 characters, so it is kept as text.
  if (type_in(t, {"HUGEINT", "UHUGEINT"})) return "VARCHAR(40)";
  if (type_in(t, {"REAL", "FLOAT4"})) return "REAL";
  if (type_in(t, {"FLOAT", "DOUBLE", "FLOAT8"})) return "DOUBLE";
  if (t == "DATE") return "DATE";
  if (t == "TIME") return "TIME";
  if (type_in(t, {"TIMESTAMP", "DATETIME", "TIMESTAMP_NS", "TIMESTAMP_MS", "TIMESTAMP_S"})) return "TIMESTAMP(6)";
  if (type_in(t, {"TIMESTAMP WITH TIME ZONE", "TIMESTAMPTZ"})) return "VARCHAR(64)";
  if (type_in(t, {"BLOB", "BYTEA", "BINARY", "VARBINARY"})) return "BLOB";
  return "VARCHAR(4000)";
}

// Same scheme as db2_column_type with other targets: both float widths become FLOAT, and a
// timestamp with a zone keeps its zone instead of turning into text.
std::string teradata_column_type(std::string_view duckdb_type) {
  const std::string t = sink_upper_trimmed(duckdb_type);
  if (t.starts_with("DECIMAL") || t.starts_with("NUMERIC")) return decimal_spelling(t);
  if (type_in(t, {"BOOLEAN", "BOOL", "TINYINT", "UTINYINT"})) return "BYTEINT";
  if (type_in(t, {"SMALLINT", "INT2", "USMALLINT"})) return "SMALLINT";
  if (type_in(t, {"INTEGER", "INT", "INT4", "UINTEGER"})) return "INTEGER";
  if (type_in(t, {"BIGINT", "INT8", "UBIGINT"})) return "BIGINT";
  if (type_in(t, {"HUGEINT", "UHUGEINT"})) return "DECIMAL(38,0)";
  if (type_in(t, {"REAL", "FLOAT", "FLOAT4", "DOUBLE", "FLOAT8"})) return "FLOAT";
  if (t == "DATE") return "DATE";
  if (t == "TIME") return "TIME(6)";
  if (type_in(t, {"TIMESTAMP", "DATETIME", "TIMESTAMP_NS", "TIMESTAMP_MS", "TIMESTAMP_S"})) return "TIMESTAMP(6)";
  if (type_in(t, {"TIMESTAMP WITH TIME ZONE", "TIMESTAMPTZ"})) return "TIMESTAMP(6) WITH TIME ZONE";
  if (type_in(t, {"BLOB", "BYTEA", "BINARY", "VARBINARY"})) return "BLOB";
  return "VARCHAR(4000)";
}

Result<std::string> run_odbc_insert_sink(const EngineContext& ctx, const std::string& run_db,
                                         const OdbcInsertSink& sink) {
  const std::string_view word = sink.word;
  TRY_ASSIGN(std::vector<JsonValue> rows,
             duckdb_query_json_rows(ctx, run_db, "SELECT * FROM " + quote_ident(sink.upstream)));
  if (rows.empty()) return fmt::format("{}: 0 rows to insert into {}", word, sink.table);
  const Json& first = rows.front().get();
  if (!first.is_object())
    return std::unexpected(EngineError::query(fmt::format("{}: upstream rows aren't JSON objects", word)));
  // The keys of the first row fix the columns for the whole run. A later row that lacks one of
  // them gets NULL there, and a key only a later row has is not written.
  std::vector<std::string> columns;
  for (const auto& [key, value] : first.items()) columns.push_back(key);

  // Looked up by name, since the JSON rows carry values but no SQL types.
  std::map<std::string, std::string> types;
  for (auto& [name, type] : describe_relation_columns(ctx, run_db, sink.upstream)) types[name] = type;

  std::string definitions, column_list;
  for (const std::string& c : columns) {
    auto t = types.find(c);
    if (!definitions.empty()) {
      definitions += ", ";
      column_list += ", ";
    }
    // A column without a described type is defined as if it were VARCHAR.
    definitions += quote_ident(c) + " " + sink.column_type(t == types.end() ? "VARCHAR" : t->second);
    column_list += quote_ident(c);
  }

  TRY_ASSIGN(std::unique_ptr<OdbcSession> session, odbc_connect(word, sink.connection_string));
  // Creation is simply tried, and a failure that says the table exists counts as success. The
  // definitions then have no effect, and the inserts match the existing columns by name.
  if (auto err = session->execute(fmt::format("CREATE TABLE {} ({})", sink.target, definitions))) {
    bool exists = lowered(*err).find("already exists") != std::string::npos;
    // The markers are compared with the text as the driver wrote it; only "already exists" is
    // searched without regard to case.
    for (std::string_view marker : sink.exists_markers)
      if (err->find(marker) != std::string::npos) exists = true;
    if (!exists) return std::unexpected(EngineError::query(fmt::format("{}: create table: {}", word, *err)));
  }
  // The delete and every insert are one transaction: a row that fails part way, a cancel or a
  // lost connection leaves the table as it was, never emptied or half filled.
  const OdbcBridge& bridge = session->bridge();
  std::string error;
  if (!bridge.set_autocommit(session->connection(), false, &error))
    return std::unexpected(EngineError::query(fmt::format("{}: begin: {}", word, session->redact(error))));
  // Undoes the transaction and passes the given error on. An error of the rollback itself is
  // dropped, so that the caller sees the first cause.
  auto rolled_back = [&](EngineError e) {
    std::string ignored;
    bridge.end_transaction(session->connection(), false, &ignored);
    return std::unexpected(std::move(e));
  };
  if (sink.overwrite)
    if (auto err = session->execute("DELETE FROM " + sink.target))
      return rolled_back(EngineError::query(fmt::format("{}: clear table: {}", word, *err)));

  std::uint64_t count = 0;
  for (const JsonValue& value : rows) {
    // Checked before each row, so a cancel waits for at most one running INSERT.
    if (ctx.cancelled()) return rolled_back(EngineError::cancelled());
    const Json& row = value.get();
    std::string literals;
    for (const std::string& c : columns) {
      // Stands in for a value the row lacks; v points either at it or into the row, so nothing is
      // copied.
      static const Json kNull = nullptr;
      const Json* v = &kNull;
      if (row.is_object())
        if (auto it = row.find(c); it != row.end()) v = &*it;
      auto t = types.find(c);
      // Stays empty when the type is unknown, which leaves the literal's spelling to the JSON
      // value and the dialect.
      std::optional<std::string_view> type;
      if (t != types.end()) type = t->second;
      if (!literals.empty()) literals += ", ";
      literals += render_sql_literal(*v, type, sink.dialect);
    }
    if (auto err = session->execute(fmt::format("INSERT INTO {} ({}) VALUES ({})", sink.target, column_list, literals)))
      return rolled_back(EngineError::query(
          fmt::format("{}: insert row {}: {} (nothing was written: the table keeps its earlier rows)", word,
                      count + 1, *err)));
    // Raised only after a successful insert, hence count + 1 in the message above: a failure on
    // the first row reports row 1.
    ++count;
  }
  if (!bridge.end_transaction(session->connection(), true, &error))
    return rolled_back(EngineError::query(fmt::format("{}: commit: {}", word, session->redact(error))));
  return fmt::format("{}: {} {} rows into {}", word, sink.overwrite ? "overwrote with" : "inserted", count,
                     sink.table);
}

}  // namespace sorbel
