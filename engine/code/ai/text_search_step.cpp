/*
 * Ranks rows by keyword with two DuckDB scripts, built either here around the fts extension or by
 * the layer variant, and runs them one after the other on the call's database. Both variants take
 * the same arguments and return the same pair, so the runner treats them alike. The staging table
 * carries the data from the first script to the second and is not dropped at the end.
 */
#include "engine/code/ai/text_search_step.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "engine/base/sql/text.h"
#include "engine/code/chunk_frame.h"
#include "engine/code/ai/text_search_layer.h"
#include "engine/doc/node_props.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/readers/extension_sql.h"

namespace sorbel {

std::pair<std::string, std::string> text_search_scripts(const Json& settings, std::string_view secrets_sql,
                                                        std::string_view relation) {
  const std::string staging = row_step_setting(settings, "index_name");
  const std::string id_column = row_step_setting(settings, "id_column");
  const std::string score = row_step_setting(settings, "output_column", "score");
  const std::string load = extension_load_sql("fts", false);
  std::string first = fmt::format("{}{} DROP TABLE IF EXISTS {}; CREATE TABLE {} AS SELECT * FROM {};", secrets_sql,
                                  load, quote_ident(staging), quote_ident(staging),
                                  quote_ident(row_step_setting(settings, "input")));
  // The staging table's name holds only letters, digits and "_", so the index schema named
  // after it needs no quoting.
  const std::string score_expr = fmt::format("fts_main_{}.match_bm25({}, '{}')", staging, quote_ident(id_column),
                                             escape_sql_literal(row_step_setting(settings, "query")));
  std::string columns;
  if (auto it = settings.find("text_columns"); it != settings.end() && it->is_array())
    for (const Json& c : *it)
      if (c.is_string()) columns += (columns.empty() ? "" : ", ") + sql_string_literal(c.get<std::string>());
  std::string order;
  if (auto it = settings.find("top_k"); it != settings.end())
    if (auto k = value_as_u64(&*it); k && *k > 0) order = fmt::format("\n ORDER BY {} DESC LIMIT {}", quote_ident(score), *k);
  // `match_bm25` gives NULL for a row that matches no query term, so the WHERE keeps matching rows
  // only. Names inside '...' are escaped as literals, while those used as tables or columns are
  // quoted as identifiers; the two forms are not interchangeable.
  std::string second = fmt::format(
      "{}{} PRAGMA create_fts_index('{}', '{}', {}); CREATE OR REPLACE TABLE {} AS SELECT *, {} AS {} FROM {} "
      "WHERE {} IS NOT NULL{};",
      secrets_sql, load, escape_sql_literal(staging), escape_sql_literal(id_column), columns, quote_ident(relation),
      score_expr, quote_ident(score), quote_ident(staging), score_expr, order);
  return {std::move(first), std::move(second)};
}

Result<std::string> run_ai_text_search(const NativeCall& call) {
  // Compiled for the engine's own index where the fts extension cannot be loaded.
  const Json& settings = call.settings.get();
  const auto layer = settings.find("layer");
  // Only a JSON `true` selects the layer; a missing member, the text "true" or the number 1 takes
  // the extension path.
  const bool layered = layer != settings.end() && layer->is_boolean() && layer->get<bool>();
  auto [first, second] = layered ? text_search_layer_scripts(settings, call.secrets_sql, call.relation)
                                 : text_search_scripts(settings, call.secrets_sql, call.relation);
  // An error here returns at once, so the second script never runs against a missing or stale
  // staging table.
  TRY(run_duckdb_cli(call.ctx, call.database, first, false));
  return run_duckdb_cli(call.ctx, call.database, second, false);
}

}  // namespace sorbel
