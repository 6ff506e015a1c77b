/*
 * Writes upstream DuckDB rows to SQL Server as literal SQL text over one TDS session. The
 * settings, the first row's keys and the described types become a plan whose statement head and
 * tail stay fixed, and each batch only adds row tuples between them. The plan's column order is
 * the shared contract: values, types and the MERGE source list are matched by position. Planning
 * is pure text building, and the server is contacted only in sqlserver_write_rows, after all rows
 * have been read. There the order is create, begin, empty, batches, commit.
 */
#include "engine/connectors/databases/sqlserver/sink.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/connectors/databases/sql_helpers.h"
#include "engine/connectors/databases/sql_literals.h"
#include "engine/connectors/databases/sqlserver/bracket_identifiers.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

namespace {

// The fallback covers a missing key and a value of another type, but an empty string that is
// present is returned as it is.
std::string sink_settings_text(const Json& s, const char* key, std::string fallback) {
  auto it = s.find(key);
  return it != s.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    // The separator depends on text already written, not on the index, so an empty first item
    // would get none after it.
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// The text literal of a value that is written into the statement itself (the delete value).
std::string sqlserver_text_literal_of(std::string_view text) { return render_sql_literal(Json(std::string(text)), std::nullopt, LiteralDialect::SqlServer); }

// With XACT_ABORT ON a run-time error ends and rolls back the whole transaction, instead of
// undoing only the statement that failed.
constexpr std::string_view kSqlServerBegin = "SET XACT_ABORT ON; BEGIN TRANSACTION;";
constexpr std::string_view kSqlServerCommit = "COMMIT TRANSACTION;";
// The server may already have rolled back by itself after an error. A bare ROLLBACK would then
// fail for want of a transaction, so the count is tested first.
constexpr std::string_view kSqlServerRollback = "IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION;";

}  // namespace

SqlServerSinkSettings sqlserver_sink_settings(const Json& s) {
  SqlServerSinkSettings out;
  // Settings that are not an object leave every default in place, with an empty relation and
  // table.
  if (!s.is_object()) return out;
  out.relation = sink_settings_text(s, "relation", "");
  out.connection = sqlserver_connect_settings(s);
  out.schema = sink_settings_text(s, "schema", "dbo");
  out.table = sink_settings_text(s, "table", "");
  out.mode = sink_settings_text(s, "mode", "append");
  // Items that are not strings are dropped. If none remains the list is empty and the write is
  // planned as a plain insert, not an upsert.
  if (auto it = s.find("conflict_columns"); it != s.end() && it->is_array())
    for (const Json& c : *it)
      if (c.is_string()) out.conflict_columns.push_back(c.get<std::string>());
  std::string delete_value = sink_settings_text(s, "delete_value", "");
  if (!delete_value.empty()) out.delete_value = std::move(delete_value);
  // Must come after the conflict columns are read. Only a MERGE can delete, so without keys the
  // setting is ignored and that column is created and inserted like the others.
  if (std::string column = sink_settings_text(s, "delete_column", ""); !column.empty() && !out.conflict_columns.empty())
    out.delete_column = std::move(column);
  if (auto size = stage_batch_size(s)) out.batch_size = *size;
  return out;
}

std::string sqlserver_column_type(std::string_view duckdb_type) {
  std::string t = ascii_upper(trim_view(duckdb_type));
  // Precision and scale are kept: "numeric(10,2)" is upper-cased first and comes back as
  // "DECIMAL(10,2)".
  if (t.starts_with("DECIMAL") || t.starts_with("NUMERIC")) {
    replace_all(t, "NUMERIC", "DECIMAL");
    return t;
  }
  struct Row {
    std::string_view duckdb;
    std::string_view sqlserver;
  };
  // The names mean different things on the two sides. DuckDB's TINYINT is signed while SQL
  // Server's holds 0 to 255, hence SMALLINT; DuckDB's FLOAT has 32 bits, which is REAL here, and
  // its DOUBLE is FLOAT. The largest UBIGINT has 20 digits, hence DECIMAL(20,0).
  static constexpr Row kTypes[] = {
      {"BOOLEAN", "BIT"},         {"BOOL", "BIT"},
      {"TINYINT", "SMALLINT"},    {"UTINYINT", "SMALLINT"},
      {"SMALLINT", "SMALLINT"},   {"INT2", "SMALLINT"},
      {"USMALLINT", "SMALLINT"},  {"INTEGER", "INT"},
      {"INT", "INT"},             {"INT4", "INT"},
      {"UINTEGER", "INT"},        {"BIGINT", "BIGINT"},
      {"INT8", "BIGINT"},         {"UBIGINT", "DECIMAL(20,0)"},
      {"HUGEINT", "DECIMAL(38,0)"}, {"UHUGEINT", "DECIMAL(38,0)"},
      {"REAL", "REAL"},           {"FLOAT", "REAL"},
      {"FLOAT4", "REAL"},         {"DOUBLE", "FLOAT"},
      {"FLOAT8", "FLOAT"},        {"DATE", "DATE"},
      {"TIME", "TIME"},           {"TIMESTAMP", "DATETIME2"},
      {"DATETIME", "DATETIME2"},  {"TIMESTAMP_NS", "DATETIME2"},
      {"TIMESTAMP_MS", "DATETIME2"}, {"TIMESTAMP_S", "DATETIME2"},
      {"TIMESTAMP WITH TIME ZONE", "DATETIMEOFFSET"}, {"TIMESTAMPTZ", "DATETIMEOFFSET"},
      {"UUID", "UNIQUEIDENTIFIER"}, {"BLOB", "VARBINARY(MAX)"},
      {"BYTEA", "VARBINARY(MAX)"}, {"BINARY", "VARBINARY(MAX)"},
      {"VARBINARY", "VARBINARY(MAX)"},
  };
  // The whole text must be equal, so "INTEGER[]" does not match "INTEGER" and falls through to
  // NVARCHAR(MAX).
  for (const Row& row : kTypes)
    if (row.duckdb == t) return std::string(row.sqlserver);
  return "NVARCHAR(MAX)";
}

SqlServerWritePlan sqlserver_write_plan(const SqlServerSinkSettings& s, std::vector<std::string> columns,
                                        const std::map<std::string, std::string>& duckdb_types) {
  SqlServerWritePlan plan;
  plan.columns = std::move(columns);
  // One type is pushed for each column, found or not, so both vectors can be read with the same
  // index.
  for (const std::string& c : plan.columns) {
    auto it = duckdb_types.find(c);
    plan.column_types.push_back(it == duckdb_types.end() ? "VARCHAR" : it->second);
  }
  std::vector<std::string> data_columns;
  std::vector<std::string> definitions;
  for (std::size_t i = 0; i < plan.columns.size(); ++i) {
    // The delete column is left out of the table and the insert list but stays in plan.columns,
    // because the MERGE conditions read its value from the row tuple.
    if (s.delete_column && plan.columns[i] == *s.delete_column) continue;
    data_columns.push_back(plan.columns[i]);
    definitions.push_back(quote_ident_bracket(plan.columns[i]) + " " + sqlserver_column_type(plan.column_types[i]));
  }
  const std::string target = quote_ident_bracket(s.connection.database) + "." + quote_ident_bracket(s.schema) + "." +
                             quote_ident_bracket(s.table);
  // The name is needed in two forms: escaped as text inside N'...', and as an identifier after
  // CREATE TABLE. An existing table is left as it is, whatever its columns. 'U' finds user tables
  // only, so with a view of that name the CREATE is tried and refused.
  plan.create = fmt::format("IF OBJECT_ID(N'{}', 'U') IS NULL CREATE TABLE {} ({})", escape_sql_literal(target),
                            target, joined(definitions, ", "));
  plan.truncate = "TRUNCATE TABLE " + target;
  // Conflict columns outrank the mode: with keys given, "truncate" and "overwrite" do not empty
  // the table.
  plan.upsert = !s.conflict_columns.empty();
  plan.empty_first = !plan.upsert && (s.mode == "truncate" || s.mode == "overwrite");
  plan.transactional = plan.upsert || plan.empty_first;

  std::vector<std::string> insert_columns;
  std::vector<std::string> insert_values;
  for (const std::string& c : data_columns) {
    insert_columns.push_back(quote_ident_bracket(c));
    insert_values.push_back("s." + quote_ident_bracket(c));
  }
  // An insert needs nothing after its tuples, so the tail stays empty.
  if (!plan.upsert) {
    plan.statement_head = fmt::format("INSERT INTO {} ({}) VALUES ", target, joined(insert_columns, ", "));
    return plan;
  }
  // These names label the tuple positions, so they are built from all the plan's columns, the
  // delete column included.
  std::vector<std::string> source_columns;
  for (const std::string& c : plan.columns) source_columns.push_back(quote_ident_bracket(c));
  std::vector<std::string> key_condition;
  for (const std::string& k : s.conflict_columns) {
    const std::string q = quote_ident_bracket(k);
    // Two NULLs do not compare as equal, so a row with a NULL key never matches a target row and
    // takes the NOT MATCHED branch.
    key_condition.push_back("t." + q + " = s." + q);
  }
  const std::set<std::string> keys(s.conflict_columns.begin(), s.conflict_columns.end());
  const std::vector<std::string> updates = merge_update_assignments_bracket(data_columns, keys);
  std::string delete_clause;
  std::string insert_condition;
  if (s.delete_column) {
    const std::string dc = quote_ident_bracket(*s.delete_column);
    const std::string dv = sqlserver_text_literal_of(s.delete_value);
    // Must stand before the update clause. With two WHEN MATCHED clauses T-SQL demands a condition
    // on the first and applies the first that fits, so a marked row is deleted rather than
    // updated.
    delete_clause = fmt::format(" WHEN MATCHED AND s.{} = {} THEN DELETE", dc, dv);
    // Keeps a marked row without a match from being inserted. The IS NULL test is needed because
    // NULL <> value is unknown, not true, and rows with no mark would otherwise be skipped.
    insert_condition = fmt::format(" AND (s.{0} IS NULL OR s.{0} <> {1})", dc, dv);
  }
  // When there is nothing to assign, for instance when all data columns are keys, the clause is
  // dropped, since UPDATE SET cannot be empty.
  const std::string update_clause = updates.empty() ? "" : " WHEN MATCHED THEN UPDATE SET " + joined(updates, ", ");
  plan.statement_head = fmt::format("MERGE INTO {} AS t USING (VALUES ", target);
  // Starts by closing the parenthesis that the head opened before VALUES. For columns id, name and
  // op, with key id and delete column op, the source is s ([id], [name], [op]), while the insert
  // lists only [id] and [name]. T-SQL requires the final semicolon on a MERGE.
  plan.statement_tail =
      fmt::format(") AS s ({}) ON {}{}{} WHEN NOT MATCHED{} THEN INSERT ({}) VALUES ({});", joined(source_columns, ", "),
                  joined(key_condition, " AND "), delete_clause, update_clause, insert_condition,
                  joined(insert_columns, ", "), joined(insert_values, ", "));
  return plan;
}

std::string sqlserver_row_tuple(const SqlServerWritePlan& plan, const Json& row) {
  static const Json kNull;
  std::string out = "(";
  for (std::size_t i = 0; i < plan.columns.size(); ++i) {
    if (i > 0) out += ", ";
    // Walks the plan's columns, not the row's keys, so each tuple has the same width. A key that
    // the first row did not have is not sent.
    const Json* value = &kNull;
    if (row.is_object())
      if (auto it = row.find(plan.columns[i]); it != row.end()) value = &*it;
    out += render_sql_literal(*value, plan.column_types[i], LiteralDialect::SqlServer);
  }
  out += ")";
  return out;
}

// Needs at least one row, as a head with no tuple after it is not a valid statement; the write
// loop never passes an empty span.
std::string sqlserver_batch_statement(const SqlServerWritePlan& plan, std::span<const JsonValue> rows) {
  std::string out = plan.statement_head;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ", ";
    out += sqlserver_row_tuple(plan, rows[i].get());
  }
  out += plan.statement_tail;
  return out;
}

namespace {

// The body: one connection, the statements in order. The count of rows sent, or the error text
// ("cancelled" for the run's stop).
std::expected<std::uint64_t, std::string> sqlserver_write_rows(const TdsBridge& bridge, const NativeCall& call,
                                                               const SqlServerSinkSettings& s,
                                                               const SqlServerWritePlan& plan,
                                                               const std::vector<JsonValue>& rows) {
  auto session = sqlserver_connect(bridge, s.connection);
  if (!session) return std::unexpected(std::move(session.error()));
  // Runs before the transaction begins, so a newly created table stays even when the write later
  // fails.
  if (std::string error = session->execute(plan.create); !error.empty()) return std::unexpected("create table: " + error);
  auto fail = [&](std::string text) -> std::expected<std::uint64_t, std::string> {
    // The result of the rollback is ignored so that the caller sees the first error, not one that
    // follows from it.
    if (plan.transactional) (void)session->execute(std::string(kSqlServerRollback));
    return std::unexpected(std::move(text));
  };
  if (plan.transactional)
    if (std::string error = session->execute(std::string(kSqlServerBegin)); !error.empty())
      return fail("begin transaction: " + error);
  // SQL Server can roll back a TRUNCATE, so inside the transaction a later failure brings the old
  // rows back.
  if (plan.empty_first)
    if (std::string error = session->execute(plan.truncate); !error.empty()) return fail("truncate table: " + error);
  std::uint64_t sent = 0;
  // A batch size of 0 is raised to 1; otherwise the loop below would never advance.
  const std::size_t batch = static_cast<std::size_t>(std::max<std::uint64_t>(s.batch_size, 1));
  // With 2500 rows and a batch of 1000 the statements carry 1000, 1000 and 500 rows.
  for (std::size_t first = 0; first < rows.size(); first += batch) {
    // The exact text "cancelled" is a signal: run_sqlserver_sink compares against it to return a
    // cancellation instead of a query error.
    if (call.ctx.cancelled()) return fail("cancelled");
    const std::size_t count = std::min(batch, rows.size() - first);
    const std::string statement = sqlserver_batch_statement(plan, std::span(rows).subspan(first, count));
    if (std::string error = session->execute(statement); !error.empty()) return fail("execute: " + error);
    sent += count;
  }
  if (plan.transactional)
    if (std::string error = session->execute(std::string(kSqlServerCommit)); !error.empty()) return fail("commit: " + error);
  return sent;
}

}  // namespace

Result<std::string> run_sqlserver_sink(const NativeCall& call) {
  const SqlServerSinkSettings s = sqlserver_sink_settings(call.settings.get());
  TRY(check_upsert_keys(call, UpsertKeyCheck{s.relation, s.conflict_columns, s.schema + "." + s.table}));
  // The whole relation is held in memory as JSON before anything is sent.
  TRY_ASSIGN(std::vector<JsonValue> rows,
             duckdb_query_json_rows(call.ctx, call.database, "SELECT * FROM " + quote_ident(s.relation)));
  // Ends before the bridge is loaded, so with no rows a missing table is not created and an
  // existing one is not emptied.
  if (rows.empty()) return fmt::format("sqlserver: 0 rows to insert into [{}].[{}]", s.schema, s.table);
  // Only the first row is tested, because it supplies the columns; a later row that is not an
  // object becomes a tuple of NULLs.
  if (!rows.front()->is_object()) return query_error("sqlserver: upstream rows aren't JSON objects");
  std::vector<std::string> columns;
  for (auto it = rows.front()->begin(); it != rows.front()->end(); ++it) columns.push_back(it.key());
  std::map<std::string, std::string> types;
  for (const auto& [name, type] : describe_relation_columns(call.ctx, call.database, s.relation)) types[name] = type;
  const SqlServerWritePlan plan = sqlserver_write_plan(s, std::move(columns), types);

  TRY_ASSIGN(const TdsBridge* bridge, load_tds_bridge());
  auto sent = sqlserver_write_rows(*bridge, call, s, plan, rows);
  if (!sent) {
    if (sent.error() == "cancelled") return cancelled_error();
    return query_error("sqlserver sink: " + sent.error());
  }
  // The number counts upstream rows sent, so for a merge it includes rows that caused a delete or
  // changed nothing.
  return fmt::format("sqlserver: {} {} rows into [{}].[{}].[{}]", plan.upsert ? "merged" : "inserted", *sent,
                     s.connection.database, s.schema, s.table);
}

}  // namespace sorbel
