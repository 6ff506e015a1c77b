#include "engine/exec/steps/duckdb_file_stages.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "engine/base/sha256.h"
#include "engine/base/sql/text.h"
#include "engine/base/utf8.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/duckdb/kept_parquet.h"
#include "engine/exec/duckdb/stage_probes.h"

namespace sorbel {

namespace {

namespace fs = std::filesystem;

bool keeps_in_file_name(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// What both stages read from their settings.
struct DuckdbFileStageSettings {
  std::string relation;
  std::string setup_sql;
  std::string select_sql;
  std::optional<std::string> path;
};

Result<DuckdbFileStageSettings> read_duckdb_file_stage_settings(const NativeCall& call) {
  const Json& settings = call.settings.get();
  DuckdbFileStageSettings out;
  out.relation = json_get_string(settings, "relation").value_or(std::string(call.relation));
  out.setup_sql = json_get_string(settings, "setup_sql").value_or("");
  auto select = json_get_string(settings, "select_sql");
  if (!select) return config_error(fmt::format("{}: the stage's settings carry no query", out.relation));
  out.select_sql = std::move(*select);
  // An empty path would attach an in-memory database and report it as a kept file.
  if (auto path = json_get_string(settings, "path"); path && !path->empty()) out.path = std::move(*path);
  return out;
}

// A sibling of the run database named "{its file name}{middle}{name}{suffix}". The file name is
// left out when it is not valid UTF-8, since it ends up in SQL text.
fs::path beside_run_database(const std::string& database, std::string_view middle,
                             std::string_view relation, std::string_view suffix) {
  fs::path db(database);
  std::string base = db.filename().string();
  if (!is_valid_utf8(base)) base.clear();
  return db.parent_path() /
         fmt::format("{}{}{}{}", base, middle, duckdb_file_stage_name(relation), suffix);
}

// The name with each character outside [A-Za-z0-9-] replaced by one "_".
std::string plain_file_stage_name(std::string_view relation) {
  std::string out;
  for (std::size_t i = 0; i < relation.size();) {
    Utf8Char ch = utf8_decode_strict(relation, i);
    if (ch.valid && keeps_in_file_name(ch.cp)) out.push_back(static_cast<char>(ch.cp));
    else out.push_back('_');
    i += ch.valid ? ch.len : 1;
  }
  return out;
}

}  // namespace

std::string duckdb_file_stage_name(std::string_view relation) {
  std::string name = plain_file_stage_name(relation);
  if (name == relation) return name;
  return fmt::format("{}.{}", name, sha256_hex(relation).substr(0, 16));
}

Result<std::string> snapshot_attached_source(const NativeCall& call) {
  TRY_ASSIGN(DuckdbFileStageSettings s, read_duckdb_file_stage_settings(call));
  const std::string file =
      sql_path_text(beside_run_database(call.database, ".attsrc-", s.relation, ".parquet"));
  const std::string relation = quote_ident(s.relation);
  // The setup may have pointed the search path into the source for the author's query; the
  // view belongs in the run database.
  // The copy keeps every value and type (kept_parquet.h): an INTERVAL of the source keeps its
  // microseconds, a HUGEINT its digits.
  const std::string script = fmt::format("{}{};\nRESET search_path", s.setup_sql,
                                         kept_parquet_copy_script(s.select_sql, fmt::format("'{}'", file)));
  TRY(run_duckdb_cli(call.ctx, call.database, script, false));
  TRY_ASSIGN(std::string read, kept_parquet_read_sql(call.ctx, call.database, file));
  TRY(run_duckdb_cli(call.ctx, call.database, fmt::format("CREATE OR REPLACE VIEW {} AS {}", relation, read), false));
  return fmt::format("attach-parquet: materialized {}", s.relation);
}

Result<std::string> run_duckdb_materialize_sink(const NativeCall& call) {
  TRY_ASSIGN(DuckdbFileStageSettings s, read_duckdb_file_stage_settings(call));
  const std::string file =
      s.path ? *s.path
             : beside_run_database(call.database, ".matddb-", s.relation, ".duckdb").string();
  const std::string literal = sql_path_text(file);
  // Quoted: a relation such as "node-1" would otherwise end the alias at the "-".
  const std::string alias = quote_ident("sorbel_mat_" + plain_file_stage_name(s.relation));
  const std::string relation = quote_ident(s.relation);
  // DuckDB opens an existing file it takes for another format (a CSV, a JSON file) as an empty
  // in-memory database: the table would be made there and vanish, while the node reported a kept
  // file. A database without a path on disk stops the script before anything is made.
  const std::string not_kept = escape_sql_literal(fmt::format(
      "{}: materializePath {} is not a DuckDB database file, so DuckDB opened it as an empty "
      "in-memory database and nothing would be kept there; name a new file or an existing DuckDB "
      "database",
      s.relation, file));
  const std::string script = fmt::format(
      "{}ATTACH '{}' AS {}; SELECT error('{}') FROM duckdb_databases() WHERE database_name = '{}' "
      "AND path IS NULL; CREATE OR REPLACE TABLE {}.{} AS ({}); CREATE OR REPLACE TABLE {} AS "
      "SELECT * FROM {}.{}; DETACH {}",
      s.setup_sql, literal, alias, not_kept, escape_sql_literal("sorbel_mat_" + plain_file_stage_name(s.relation)),
      alias, relation, s.select_sql, relation, alias, relation, alias);
  TRY(run_duckdb_cli(call.ctx, call.database, script, false));
  return fmt::format("materialize-duckdb: {} -> {} ({})", s.relation, file,
                     s.path ? "persistent" : "temp");
}

}  // namespace sorbel
