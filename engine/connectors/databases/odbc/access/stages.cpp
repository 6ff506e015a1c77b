// Access database files: the source through the ODBC row reader, the sink through one
// transaction of prepared, parameter-bound inserts.

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/connectors/databases/odbc/access/writer.h"
#include "engine/connectors/databases/odbc/reader.h"
#include "engine/connectors/databases/sql_helpers.h"
#include "engine/connectors/databases/odbc/stages.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

namespace {

// An empty text counts as unset, so an empty "query" falls through to the table name and an empty
// "password" adds no PWD entry.
std::optional<std::string> access_optional_text(const Json& settings, std::string_view key) {
  auto v = json_get_string(settings, key);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Counts characters rather than bytes by skipping UTF-8 continuation bytes, which have the form
// 10xxxxxx. An e with an acute accent is C3 A9: C3 is counted, A9 is not, so the result is 1.
std::size_t char_count(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

namespace {

// The file as a driver of the node's choice gets it: whole, since the MDB Tools driver looks a
// relative name up in folders of its own rather than the run's.
std::string access_driver_path(const AccessDriverChoice& choice, std::string path) {
  // An empty path stays empty, because the source and access_connection_string both read it as
  // "the data source names the file".
  if ((!choice.dsn && !choice.driver) || path.empty()) return path;
  std::error_code ec;
  const std::filesystem::path whole = std::filesystem::absolute(path, ec);
  // If the path cannot be made absolute, it is passed on as it was given.
  return ec ? path : whole.lexically_normal().string();
}

}  // namespace

Result<std::string> run_access_source(const NativeCall& call) {
  const Json& s = call.settings.get();
  const AccessDriverChoice choice{access_optional_text(s, "dsn"), access_optional_text(s, "driver")};
  const std::string path = access_driver_path(choice, json_get_string(s, "path").value_or(""));
  std::error_code ec;
  // A data source may name the file itself.
  if ((!choice.dsn || !path.empty()) && !std::filesystem::is_regular_file(path, ec))
    return std::unexpected(EngineError::config(fmt::format("access: {} is not a file", path)));
  std::string query;
  // A query wins over a table name and is sent as written; a table name is put in brackets and can
  // be refused.
  if (auto q = access_optional_text(s, "query")) {
    query = *q;
  } else if (auto table = access_optional_text(s, "table_name")) {
    TRY_ASSIGN(std::string quoted, access_quote_name(*table));
    query = "SELECT * FROM " + quoted;
  } else {
    return std::unexpected(EngineError::config("access: tableName or query required"));
  }
  std::uint64_t batch = 5000;
  // Only a non-negative whole number replaces the default of 5000; a text such as "100" or a
  // negative number leaves it.
  if (auto it = s.find("batch_size"); it != s.end() && it->is_number_unsigned()) batch = it->get<std::uint64_t>();
  std::string relation = json_get_string(s, "node_id").value_or(std::string(call.relation));
  return odbc_fetch_rows(call.ctx, call.database, "access",
                         access_stage_connection_string(path, access_optional_text(s, "password"), false, choice), query,
                         batch,
                         relation);
}

// The upstream is described and read before the file is touched, so a failing query creates
// nothing. Then come the file, the connection and the table, and last one transaction that holds
// the clearing and all inserts.
Result<std::string> run_access_sink(const NativeCall& call) {
  const Json& s = call.settings.get();
  const std::string upstream = json_get_string(s, "relation").value_or("");
  const AccessDriverChoice choice{access_optional_text(s, "dsn"), access_optional_text(s, "driver")};
  const std::string path = access_driver_path(choice, json_get_string(s, "path").value_or(""));
  const std::string table = json_get_string(s, "table").value_or("");
  const bool overwrite = json_get_string(s, "mode").value_or("append") == "overwrite";

  auto pairs = describe_relation_columns(call.ctx, call.database, upstream);
  if (pairs.empty()) return std::unexpected(EngineError::query("access: the upstream has no columns"));
  std::string items;
  for (const auto& [name, type] : pairs) {
    if (!items.empty()) items += ", ";
    std::string upper = type;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // The text of a zoned timestamp ends in an offset, such as 03:04:05+00, whose last piece
    // parse_timestamp refuses as a number. The inner cast to TIMESTAMP removes the offset first.
    if (upper.find("WITH TIME ZONE") != std::string::npos)
      items += fmt::format("CAST(CAST({} AS TIMESTAMP) AS VARCHAR) AS {}", quote_ident(name), quote_ident(name));
    else
      items += fmt::format("CAST({} AS VARCHAR) AS {}", quote_ident(name), quote_ident(name));
  }
  TRY_ASSIGN(std::vector<JsonValue> rows,
             duckdb_query_json_rows(call.ctx, call.database,
                                    fmt::format("SELECT {} FROM {}", items, quote_ident(upstream))));

  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is missing counts as existing
  // and no database is created over it.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) TRY(create_access_database(path));

  const std::string connection = access_stage_connection_string(path, access_optional_text(s, "password"), true, choice);
  TRY_ASSIGN(std::unique_ptr<OdbcSession> session, odbc_connect("access", connection));
  const OdbcBridge& bridge = session->bridge();
  TRY_ASSIGN(std::string target, access_quote_name(table));

  std::string definitions, column_list, marks;
  for (const auto& [name, type] : pairs) {
    // The longest text has to be known before CREATE TABLE, since it decides between TEXT(255) and
    // LONGTEXT. Nulls and absent values do not count, so a column without values has length 0.
    std::size_t longest = 0;
    for (const JsonValue& row : rows) {
      const Json& r = row.get();
      if (!r.is_object()) continue;
      if (auto it = r.find(name); it != r.end() && it->is_string())
        longest = std::max(longest, char_count(it->get_ref<const std::string&>()));
    }
    TRY_ASSIGN(std::string quoted, access_quote_name(name));
    if (!definitions.empty()) {
      definitions += ", ";
      column_list += ", ";
      marks += ", ";
    }
    definitions += quoted + " " + access_column_type(type, longest);
    column_list += quoted;
    marks += "?";
  }
  // Runs while autocommit is still on, so it stands outside the transaction below. A table that
  // already exists is accepted and keeps its own column types; it is recognised by the words in
  // the driver's message, compared in lower case.
  if (auto err = session->execute(fmt::format("CREATE TABLE {} ({})", target, definitions))) {
    std::string lower = *err;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.find("already exists") == std::string::npos)
      return std::unexpected(EngineError::query(fmt::format("access: create table: {}", *err)));
  }
  // The table has been created by now, so an empty upstream still leaves one with the right
  // columns.
  if (rows.empty()) return fmt::format("access: 0 rows to write into {}", table);

  std::string error;
  if (!bridge.set_autocommit(session->connection(), false, &error))
    return std::unexpected(EngineError::query(fmt::format("access: begin: {}", session->redact(error))));
  // From here every failure rolls the transaction back before it is returned.
  auto rolled_back = [&](EngineError e) {
    // The rollback's own error is dropped so that the caller sees the failure that led to it.
    std::string ignored;
    bridge.end_transaction(session->connection(), false, &ignored);
    return std::unexpected(std::move(e));
  };
  // The delete belongs to the same transaction as the inserts, so a failed or cancelled insert
  // brings the old rows back.
  if (overwrite)
    if (auto err = session->execute("DELETE FROM " + target))
      return rolled_back(EngineError::query(fmt::format("access: clear table: {}", *err)));
  OdbcPrepared* insert = bridge.prepare(
      session->connection(), fmt::format("INSERT INTO {} ({}) VALUES ({})", target, column_list, marks), &error);
  if (!insert)
    return rolled_back(EngineError::query(fmt::format("access: prepare insert: {}", session->redact(error))));
  // Frees the statement on every way out. Being declared after the session, the guard is destroyed
  // before it, so the connection is still there when the statement goes.
  struct PreparedGuard {
    const OdbcBridge& bridge;
    OdbcPrepared* statement;
    ~PreparedGuard() { bridge.free_prepared(statement); }
  } guard{bridge, insert};

  std::uint64_t number = 0;
  for (const JsonValue& row : rows) {
    // Counted before the insert, so an error names the failing row starting from 1, and after the
    // loop it equals the number of rows.
    ++number;
    // A stop between rows undoes the whole write, the clearing included.
    if (call.ctx.cancelled()) return rolled_back(EngineError::cancelled());
    auto params = access_write_rows(row.get(), pairs);
    if (!params) return rolled_back(std::move(params.error()));
    if (!bridge.execute_prepared(insert, *params, &error))
      return rolled_back(
          EngineError::query(fmt::format("access: insert row {}: {}", number, session->redact(error))));
  }
  // Until this commit succeeds nothing is kept; a failed commit is rolled back like any other
  // failure.
  if (!bridge.end_transaction(session->connection(), true, &error))
    return rolled_back(EngineError::query(fmt::format("access: commit: {}", session->redact(error))));
  return fmt::format("access: {} {} rows into {}", overwrite ? "overwrote with" : "inserted", number, table);
}

}  // namespace sorbel
