#include "engine/connectors/databases/arrow/gizmosql_stages.h"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/member_readers.h"
#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/connectors/databases/arrow/adbc/stages.h"
#include "engine/connectors/databases/arrow/flight/sql_query.h"
#include "engine/doc/node_props.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/engine_context.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// Rows per INSERT statement of the sink.
constexpr std::size_t kGizmoSqlInsertBatch = 500;

std::mutex& gizmosql_overrides_mutex() {
  static std::mutex mu;
  return mu;
}
GizmoSqlStageOverrides& gizmosql_overrides() {
  static GizmoSqlStageOverrides o;
  return o;
}

bool gizmosql_flag(const Json& s, const char* key) {
  auto it = s.find(key);
  return it != s.end() && it->is_boolean() && it->get<bool>();
}

GizmoSqlConnSpec gizmosql_conn_of(const Json& s) {
  GizmoSqlConnSpec c;
  c.host = json_member_text(s, "host");
  c.username = json_member_text(s, "username");
  c.password = json_member_text(s, "password");
  if (auto port = value_as_u64(find_prop(s, "port")); port && *port <= 65535) c.port = static_cast<std::uint16_t>(*port);
  c.tls = gizmosql_flag(s, "tls");
  c.tls_skip_verify = gizmosql_flag(s, "tls_skip_verify");
  return c;
}

GizmoSqlLimits gizmosql_limits(const EngineContext& ctx) {
  GizmoSqlLimits limits;
  limits.cancel = ctx.cancel.get();
  std::lock_guard lock(gizmosql_overrides_mutex());
  const GizmoSqlStageOverrides& o = gizmosql_overrides();
  if (o.connect_timeout) limits.connect_timeout = *o.connect_timeout;
  if (o.wait_timeout) limits.wait_timeout = *o.wait_timeout;
  limits.roots_file = o.roots_file;
  return limits;
}

// The setting is accepted for the pipelines that carry it, but never weakens the connection: a
// server's certificate is always checked. Said once per stage, so a user who relies on it
// learns why a self-signed server is refused.
void warn_skip_verify_ignored(const GizmoSqlConnSpec& conn, std::string_view node) {
  if (conn.tls && conn.tls_skip_verify)
    std::fprintf(stderr,
                 "[sorbel:gizmosql] %.*s: tlsSkipVerify is ignored - the server's certificate is always verified; "
                 "add its root to the system's trust store instead\n",
                 static_cast<int>(node.size()), node.data());
}

// A path inside single quotes of DuckDB SQL: backslashes as "/", quotes doubled.
std::string gizmosql_path_literal(const fs::path& p) {
  std::string text = p.string();
  for (char& c : text)
    if (c == '\\') c = '/';
  return "'" + escape_sql_literal(text) + "'";
}

// Types whose values JSON numbers would round: read as text, sent as quoted literals that the
// server converts back into the column's exact type.
bool gizmosql_wide_number(std::string_view type) {
  const std::string t = ascii_upper(trim_view(type));
  return t.starts_with("DECIMAL") || t.starts_with("NUMERIC") || t == "HUGEINT" || t == "UHUGEINT" || t == "INT128" ||
         t == "UINT128";
}

}  // namespace

GizmoSqlSourceSettings gizmosql_source_settings_from_json(const JsonValue& value) {
  const Json& s = value.get();
  GizmoSqlSourceSettings out;
  out.relation = json_member_text(s, "node_id");
  out.conn = gizmosql_conn_of(s);
  out.query = json_member_text(s, "query");
  out.as_view = gizmosql_flag(s, "single_reader");
  return out;
}

GizmoSqlSinkSettings gizmosql_sink_settings_from_json(const JsonValue& value) {
  const Json& s = value.get();
  GizmoSqlSinkSettings out;
  out.input_relation = json_member_text(s, "relation");
  out.conn = gizmosql_conn_of(s);
  out.table = json_member_text(s, "table");
  out.mode = json_member_text(s, "mode");
  return out;
}

fs::path gizmosql_result_file(const fs::path& database, std::string_view relation) {
  return database.parent_path() /
         fmt::format("{}.gizmosql-{}.parquet", database.filename().string(), adbc_safe_relation(relation));
}

std::string gizmosql_literal(const Json& value) {
  if (value.is_null()) return "NULL";
  if (value.is_boolean()) return value.get<bool>() ? "TRUE" : "FALSE";
  if (value.is_number()) return json_to_compact(value);
  if (value.is_string()) return quote_sql_literal(value.get_ref<const std::string&>());
  return quote_sql_literal(json_to_compact(value));
}

std::vector<std::string> gizmosql_sink_statements(const GizmoSqlSinkSettings& s,
                                                  const std::vector<std::pair<std::string, std::string>>& columns,
                                                  const std::vector<JsonValue>& rows) {
  std::string definitions;
  std::string names;
  for (const auto& [name, type] : columns) {
    if (!definitions.empty()) {
      definitions += ", ";
      names += ", ";
    }
    definitions += quote_ident(name) + " " + type;
    names += quote_ident(name);
  }
  const std::string table = quote_ident(s.table);
  std::vector<std::string> out;
  const bool replace = s.mode == "overwrite" || s.mode == "create";
  out.push_back(fmt::format("{} {} ({})", replace ? "CREATE OR REPLACE TABLE" : "CREATE TABLE IF NOT EXISTS", table,
                            definitions));
  static const Json kNull;
  for (std::size_t start = 0; start < rows.size(); start += kGizmoSqlInsertBatch) {
    std::string tuples;
    const std::size_t end = std::min(rows.size(), start + kGizmoSqlInsertBatch);
    for (std::size_t r = start; r < end; ++r) {
      const Json& row = rows[r].get();
      if (r > start) tuples += ", ";
      tuples += "(";
      for (std::size_t c = 0; c < columns.size(); ++c) {
        if (c > 0) tuples += ", ";
        const Json* value = &kNull;
        if (row.is_object())
          if (auto it = row.find(columns[c].first); it != row.end()) value = &*it;
        tuples += gizmosql_literal(*value);
      }
      tuples += ")";
    }
    out.push_back(fmt::format("INSERT INTO {} ({}) VALUES {}", table, names, tuples));
  }
  return out;
}

void set_gizmosql_stage_overrides(GizmoSqlStageOverrides overrides) {
  std::lock_guard lock(gizmosql_overrides_mutex());
  gizmosql_overrides() = std::move(overrides);
}

Result<std::string> run_gizmosql_source(const EngineContext& ctx, const std::string& database,
                                        const GizmoSqlSourceSettings& s) {
  const fs::path file = gizmosql_result_file(database, s.relation);
  TRY_ASSIGN(fs::path library, writer_duckdb_library(ctx));
  ArrowWriterPlaces places;
  places.work_dir = fs::path(database).parent_path();
  if (places.work_dir.empty()) places.work_dir = ".";
  places.duckdb_library = std::move(library);
  places.cancel = ctx.cancel.get();
  {
    std::lock_guard lock(gizmosql_overrides_mutex());
    places.program = gizmosql_overrides().writer_helper;
    if (gizmosql_overrides().connect_timeout) places.connect_timeout = *gizmosql_overrides().connect_timeout;
  }
  warn_skip_verify_ignored(s.conn, s.relation);
  TRY_ASSIGN(std::uint64_t rows, gizmosql_query_to_parquet(s.conn, s.query, file, places, gizmosql_limits(ctx)));
  auto loaded = run_duckdb_cli(ctx, database,
                               fmt::format("CREATE OR REPLACE {} {} AS SELECT * FROM read_parquet({})",
                                           s.as_view ? "VIEW" : "TABLE", quote_ident(s.relation),
                                           gizmosql_path_literal(file)),
                               false);
  // A view goes on reading the file; a table holds the rows itself.
  if (!loaded || !s.as_view) {
    std::error_code ignored;
    fs::remove(file, ignored);
  }
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return fmt::format("gizmosql: materialized {} records into {}", rows, s.relation);
}

Result<std::string> run_gizmosql_sink(const EngineContext& ctx, const std::string& database,
                                      const GizmoSqlSinkSettings& s) {
  const std::string input = quote_ident(s.input_relation);
  TRY_ASSIGN(std::vector<JsonValue> described, duckdb_query_json_rows(ctx, database, "DESCRIBE SELECT * FROM " + input));
  std::vector<std::pair<std::string, std::string>> columns;
  for (const JsonValue& row : described) {
    const Json& r = row.get();
    if (!r.is_object()) continue;
    auto name = r.find("column_name");
    if (name == r.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
    auto type = r.find("column_type");
    columns.emplace_back(name->get<std::string>(),
                         type != r.end() && type->is_string() ? type->get<std::string>() : std::string("VARCHAR"));
  }
  if (columns.empty()) return query_error("gizmosql: upstream has no columns");

  std::string select;
  for (const auto& [name, type] : columns) {
    if (!select.empty()) select += ", ";
    select += gizmosql_wide_number(type) ? fmt::format("CAST({0} AS VARCHAR) AS {0}", quote_ident(name)) : quote_ident(name);
  }
  TRY_ASSIGN(std::vector<JsonValue> rows,
             duckdb_query_json_rows(ctx, database, fmt::format("SELECT {} FROM {}", select, input)));
  const std::vector<std::string> statements = gizmosql_sink_statements(s, columns, rows);
  warn_skip_verify_ignored(s.conn, s.table);
  TRY(gizmosql_execute_update(s.conn, statements, gizmosql_limits(ctx)));
  return fmt::format("gizmosql: wrote {} rows to {}", rows.size(), s.table);
}

Result<std::string> run_gizmosql_source_stage(const NativeCall& call) {
  return run_gizmosql_source(call.ctx, call.database, gizmosql_source_settings_from_json(call.settings));
}

Result<std::string> run_gizmosql_sink_stage(const NativeCall& call) {
  return run_gizmosql_sink(call.ctx, call.database, gizmosql_sink_settings_from_json(call.settings));
}

}  // namespace sorbel
