/*
 * Builds the SQL that writes rows to a Parquet file and the SQL that reads them back with their
 * kept column types. For writing, the select is described on DuckDB and its names and types go to
 * kept_parquet_copy_sql. For reading, one query fetches the file's metadata value and stored
 * column types, and restore_of turns that row into a SELECT. with_kept_parquet_reads applies the
 * same restore to SQL text that already names such files.
 */
#include "engine/exec/duckdb/kept_parquet.h"

#include <fmt/format.h>

#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

namespace {

// Adds the quotes and nothing else, so the path must come in already escaped: a file named
// it's.parquet has to arrive as it''s.parquet.
std::string literal_path(std::string_view path_sql) { return fmt::format("'{}'", path_sql); }

}  // namespace

Result<std::vector<KeptParquetColumn>> describe_select_columns(const EngineContext& ctx,
                                                               const std::string& database,
                                                               std::string_view select) {
  TRY_ASSIGN(auto rows, duckdb_query_json_rows(ctx, database, fmt::format("DESCRIBE {}", select)));
  std::vector<KeptParquetColumn> columns;
  columns.reserve(rows.size());
  for (const auto& row : rows) {
    const Json& r = row.get();
    auto name = r.find("column_name");
    auto type = r.find("column_type");
    // An entry without both texts is left out rather than failing the call, so the result can be
    // shorter than `rows`.
    if (name == r.end() || type == r.end() || !name->is_string() || !type->is_string()) continue;
    columns.push_back({name->get<std::string>(), type->get<std::string>()});
  }
  return columns;
}

Result<std::string> kept_parquet_copy_of(const EngineContext& ctx, const std::string& database,
                                         std::string_view select, std::string_view path_sql,
                                         std::string_view options) {
  TRY_ASSIGN(auto columns, describe_select_columns(ctx, database, select));
  // Only the description has run by now; the copy itself is returned as SQL text for the caller to
  // run.
  return kept_parquet_copy_sql(select, columns, path_sql, options);
}

namespace {

// The metadata's value (v), and the file's columns as DuckDB reads them (stored, a JSON object
// from name to type text), which say the form a kept column was written in.
std::string kept_types_query(std::string_view path_sql) {
  // Both parts are scalar subqueries, so the answer is one row even when the key is absent, and v
  // is then NULL. Parquet metadata keys and values are BLOBs, hence the cast on the key and the
  // decode of the value. The cast to VARCHAR makes `stored` arrive as a string, which restore_of
  // parses itself.
  return fmt::format(
      "SELECT (SELECT decode(value) FROM parquet_kv_metadata({0}) WHERE key = {1}::BLOB LIMIT 1) AS v, "
      "(SELECT CAST(json_group_object(column_name, column_type) AS VARCHAR) FROM "
      "(DESCRIBE SELECT * FROM read_parquet({0}))) AS stored",
      literal_path(path_sql), sql_string_literal(kKeptTypesKey));
}

Result<std::string> restore_of(std::string_view path_sql, const std::vector<JsonValue>& rows) {
  if (rows.empty()) return kept_parquet_restore_sql(path_sql, {});
  const Json& r = rows[0].get();
  auto v = r.find("v");
  // A NULL v arrives as JSON null, not a string, and takes the same path as no row at all: a
  // restore with no metadata.
  if (v == r.end() || !v->is_string()) return kept_parquet_restore_sql(path_sql, {});
  std::vector<KeptParquetColumn> stored;
  if (auto s = r.find("stored"); s != r.end() && s->is_string()) {
    // Text that does not parse to an object leaves `stored` empty; the restore is still built,
    // from the metadata alone.
    if (auto parsed = parse_json_text(s->get<std::string>()); parsed && parsed->is_object())
      for (const auto& [name, type] : parsed->items())
        if (type.is_string()) stored.push_back({name, type.get<std::string>()});
  }
  return kept_parquet_restore_sql(path_sql, v->get<std::string>(), stored);
}

}  // namespace

Result<std::string> kept_parquet_read_sql(const EngineContext& ctx, const std::optional<std::string>& database,
                                          std::string_view path_sql) {
  TRY_ASSIGN(auto rows, duckdb_query_json_rows(ctx, database, kept_types_query(path_sql)));
  return restore_of(path_sql, rows);
}

Result<std::string> kept_parquet_read_sql_on(const std::filesystem::path& duckdb_bin,
                                             const std::filesystem::path& database, std::string_view path_sql,
                                             const std::atomic<bool>* cancel) {
  TRY_ASSIGN(std::string out, run_duckdb_sql_json(duckdb_bin, database, kept_types_query(path_sql), cancel));
  auto arrays = parse_duckdb_json_result(out);
  // The query is a single statement, so its rows are the first array; output with no array counts
  // as a file without metadata.
  return restore_of(path_sql, arrays.empty() ? std::vector<JsonValue>{} : arrays[0]);
}

Result<std::string> with_kept_parquet_reads(const EngineContext& ctx, std::string sql,
                                            const std::vector<std::string>& kept) {
  for (const std::string& path : kept) {
    const std::string path_sql = escape_sql_literal(path);
    // The search is for this exact text, so the path is escaped first, as it would be inside the
    // SQL. A call with further arguments after the path does not match and stays as it is.
    const std::string call = fmt::format("read_parquet({})", literal_path(path_sql));
    if (sql.find(call) == std::string::npos) continue;
    TRY_ASSIGN(std::string restore, kept_parquet_read_sql(ctx, std::nullopt, path_sql));
    if (restore == fmt::format("SELECT * FROM {}", call)) continue;
    const std::string wrapped = fmt::format("({})", restore);
    std::string out;
    std::size_t from = 0;
    // The search runs over the old text while the result grows in `out`. The restore may itself
    // hold the same read_parquet call, and replacing in place from the start would find it again
    // and never end.
    for (std::size_t at; (at = sql.find(call, from)) != std::string::npos; from = at + call.size())
      out.append(sql, from, at - from).append(wrapped);
    out.append(sql, from);
    sql = std::move(out);
  }
  return sql;
}

}  // namespace sorbel
