/*
 * Turns a source node's properties into the SELECT text that reads it: a whole table, a scan
 * function over a path, or the node's own query. Nothing runs here. Text that names sorbel_src
 * counts on the setup SQL having attached it first, while the scan functions take the path
 * themselves. Table names pass through the quoting helpers and text values through
 * escape_sql_literal, but a query is placed in parentheses as written unless it is pushed down to
 * the server.
 */
#include "engine/readers/db_readers.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/readers/source_helpers.h"
#include "engine/base/reach/stage_reach.h"
#include "engine/base/sql/text.h"
#include "engine/doc/node_props.h"
#include "engine/readers/readers_internal.h"
#include "engine/readers/setup_sql.h"
#include "engine/readers/sink_sql.h"
#include "engine/base/text.h"

namespace sorbel {


namespace {

// "SELECT 1; ;" must reach the server as "SELECT 1": a separator left there would end the
// statement inside the query function early.
std::string strip_query(std::string_view q) {
  // Trimming first and again after each cut uncovers a semicolon that stands behind spaces: "a; ;
  // " becomes "a; ;", then "a;", then "a".
  q = trim_view(q);
  while (q.ends_with(';')) q = trim_view(q.substr(0, q.size() - 1));
  return std::string(q);
}

}  // namespace

std::expected<std::string, std::string> build_db_source_sql(std::string_view id, const Json& props) {
  if (id == "src.bigquery")
    if (auto refused = bigquery_name_refusal(props)) return std::unexpected(fmt::format("{}: {}", id, *refused));
  const std::string mode = json_get_string(props, "mode").value_or("table");
  if (mode == "incremental") return std::unexpected(fmt::format("{}: incremental read mode isn't implemented yet", id));
  // Finding `sql` at all settles which key is read, so a blank `sql` does not fall back to
  // `query`.
  std::optional<std::string> query = find_prop(props, "sql") ? json_get_string(props, "sql")
                                                               : json_get_string(props, "query");
  // From here on a blank query counts as none: mode "sql" then fails, and mode "table" goes on to
  // the table name.
  if (query && trim_view(*query).empty()) query.reset();
  if (mode == "sql" && !query) return std::unexpected(fmt::format("{}: SQL query is empty", id));

  // The mode is not looked at again, so a query that isn't blank wins over tableName even in mode
  // "table".
  if (!query) {
    auto table = json_get_string(props, "tableName");
    if (!table || table->empty()) return std::unexpected(fmt::format("{}: table name is required", id));
    std::optional<std::string> schema = json_get_string(props, "schemaName");
    if (schema && schema->empty()) schema.reset();
    std::string suffix;
    // A version takes precedence over a timestamp when both are set. Version 3 gives " AT (VERSION
    // => 3)", a number that needs no quoting; the timestamp is text and has to be escaped.
    if (id == "src.ducklake") {
      if (auto version = prop_u64_lenient(props, "asOfVersion"))
        suffix = fmt::format(" AT (VERSION => {})", *version);
      else if (auto ts = prop_trimmed_text(props, "asOfTimestamp"))
        suffix = fmt::format(" AT (TIMESTAMP => '{}')", escape_sql_literal(*ts));
    }
    return fmt::format("SELECT * FROM {}{}", qualified_table_name("sorbel_src", id, schema, *table), suffix);
  }

  if (pushdown_enabled(props)) {
    std::string_view function;
    if (one_of(id, {"src.postgres", "src.cockroach", "src.pgvector", "src.redshift"})) function = "postgres_query";
    else if (id == "src.mysql" || id == "src.mariadb") function = "mysql_query";
    // The query travels inside a string literal here, so its own quotes must be escaped or the
    // first one would end the literal. Ids without a query function leave `function` empty and
    // take the parenthesised form below, even with pushdown on.
    if (!function.empty())
      return fmt::format("SELECT * FROM {}('sorbel_src', '{}')", function, escape_sql_literal(strip_query(*query)));
  }
  // The author's own SQL over the attached tables: inserted as written, that is the feature.
  return fmt::format("({})", *query);
}

// SQL wins over a table name here, the reverse of build_duckdb_source_sql. The trimmed text only
// tests for blankness; the query goes in untrimmed.
std::expected<std::string, std::string> build_sqlite_source_sql(const Json& props) {
  const std::string database = json_get_string(props, "database").value_or("");
  // The setup SQL attached the file read-only as sorbel_src, so the query runs over it there.
  if (auto sql = prop_trimmed_text(props, "sql")) return fmt::format("({})", *json_get_string(props, "sql"));
  if (auto table = prop_trimmed_text(props, "tableName"))
    return fmt::format("SELECT * FROM sqlite_scan({}, '{}')", file_literal(database, ReachAccess::Read, "database"),
                       escape_sql_literal(*table));
  return std::unexpected(std::string("SQLite source: set a table name, or a SQL query to run against the database"));
}

// A table name wins over SQL when both are set. Without a schema the name has two parts,
// sorbel_src and the table, and DuckDB's own lookup finds the schema.
std::expected<std::string, std::string> build_duckdb_source_sql(const Json& props) {
  if (auto table = prop_trimmed_text(props, "tableName")) {
    if (auto schema = prop_trimmed_text(props, "schema"))
      return fmt::format("SELECT * FROM sorbel_src.{}.{}", quote_ident(*schema), quote_ident(*table));
    return fmt::format("SELECT * FROM sorbel_src.{}", quote_ident(*table));
  }
  if (auto sql = json_get_string(props, "sql"); sql && !trim_view(*sql).empty()) return fmt::format("({})", *sql);
  return std::unexpected(std::string("DuckDB source: set a table name, or a SQL query to run against the database"));
}

std::expected<std::string, std::string> build_iceberg_read_sql(const Json& props) {
  if (is_iceberg_rest_catalog(props)) {
    auto target = iceberg_rest_target(props);
    // The target's error text is passed on unchanged, so no SELECT is built from a half-filled
    // target.
    if (!target) return std::unexpected(target.error());
    return fmt::format("SELECT * FROM sorbel_src.{}.{}", quote_ident(target->namespace_name), quote_ident(target->table));
  }
  // The table's folder: its metadata and the data files the metadata lists.
  return fmt::format("SELECT * FROM iceberg_scan({})",
                     file_literal(json_get_string(props, "path").value_or(""), ReachAccess::Read, "path", ReachShape::Folder));
}

// There is no error result: a missing path reaches file_literal as empty text.
std::string build_delta_read_sql(const Json& props) {
  return fmt::format("SELECT * FROM delta_scan({})",
                     file_literal(json_get_string(props, "path").value_or(""), ReachAccess::Read, "path", ReachShape::Folder));
}

}  // namespace sorbel
