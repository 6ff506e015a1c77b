/*
 * Decides whether a script run needs a database file, and writes the SQL that recreates chosen
 * stages' relations as views in another session. Both rest on the same two sources,
 * session_table_body first and session_of_view otherwise, so a change to one must be matched in
 * the other. Positions, such as relation_with_upstream returns, index the stage list and the plan
 * list alike.
 */
#include "engine/exec/duckdb/run_database.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/context/engine_settings.h"
#include "engine/exec/duckdb/failure_origin.h"
#include "engine/exec/duckdb/stage_script.h"

namespace sorbel {

bool script_run_needs_database_file(const std::vector<PlanStage>& stages, const std::vector<StageCountPlan>& plans) {
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const PlanStage& stage = stages[i];
    // Tested before sinks are passed over, so a native sink or one with a warn_count_sql still
    // needs the file.
    if (stage.native || stage.warn_count_sql) return true;
    if (stage.is_sink()) continue;
    if (stage.no_relation) return true;
    // A database source planned as a view of its files (its count known before the run,
    // NativeView) is rebuilt from those files, without reaching its database.
    if (is_database_source(stage.component_id) && !stage.known_rows) return true;
    if (!session_table_body(stage, plans[i]) && session_of_view(stage).empty()) return true;
  }
  return false;
}

// `positions` must put a stage after those it reads, since DuckDB resolves a view's query when
// creating it. `database` only names the spill folder: run.db gives run.db.tmp.
std::string rebuilt_relations_sql(const std::vector<PlanStage>& stages, const std::vector<StageCountPlan>& plans,
                                  const std::vector<std::size_t>& positions, const std::filesystem::path& database) {
  std::string sql;
  // An in-memory session would spill into a folder of the working directory.
  if (!current_engine_settings().temp_dir)
    sql += fmt::format("SET temp_directory='{}';\n", escape_sql_literal(database.string() + ".tmp"));
  for (std::size_t i : positions) {
    const PlanStage& stage = stages[i];
    if (auto body = session_table_body(stage, plans[i])) {
      sql += fmt::format("CREATE OR REPLACE TEMP VIEW {} AS {};\n", quote_ident(stage.node_id), trim_view(*body));
    } else {
      sql += session_of_view(stage);
    }
    if (stage.sql_alias)
      sql += fmt::format("CREATE OR REPLACE VIEW {} AS SELECT * FROM {};\n", quote_ident(*stage.sql_alias),
                         quote_ident(stage.node_id));
  }
  return sql;
}

std::vector<std::size_t> relation_with_upstream(const std::vector<PlanStage>& stages, std::size_t at,
                                                const std::map<std::string, std::vector<std::string>>& sources_of) {
  std::vector<std::size_t> positions = upstream_views(stages, at, sources_of, nullptr);
  // A sink, a stage without a relation or an `at` past the end adds no position of its own.
  if (at < stages.size() && !stages[at].is_sink() && !stages[at].no_relation) positions.push_back(at);
  // Stage order matters to rebuilt_relations_sql, which writes its statements in the order given.
  std::sort(positions.begin(), positions.end());
  return positions;
}

}  // namespace sorbel
