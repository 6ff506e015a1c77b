/*
 * Loads the rows of an input relation whose watermark column lies past the last saved value into a
 * table named after the node, then works out the next value to save. The mark comes from the
 * pipeline's own state file, or from the unnamed folder when that file holds none. Without either,
 * an optional initial value sets the bound, and without that everything is loaded. The new maximum
 * is measured on the table just written, so the load has to come before the measuring query. The
 * mark is only queued as pending state here, together with the state text read at the start.
 */
#include "engine/exec/steps/incremental_filter.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "engine/base/sql/text.h"
#include "engine/base/utf8.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/state/saved_watermark.h"
#include "engine/state/state_piece.h"
#include "engine/state/watermark_type.h"

namespace sorbel {

namespace {

// A member that is missing or not text, such as a JSON null, gives the fallback.
std::string text_member(const Json& row, const char* key, std::string fallback) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The DuckDB type of the watermark column as a mark can carry it.
Result<std::string> column_watermark_type(const std::string& node_id, const std::string& column,
                                          const std::string& type) {
  // The checked result is what ends up in the CAST and in the state document. On failure the error
  // is built anew so that it names the node and the column.
  auto checked = checked_watermark_type(type);
  if (checked) return checked;
  return config_error(fmt::format(
      "{}: the watermark column {} is of type {}, which a watermark cannot hold; the column must be "
      "one of: {}",
      node_id, column, type, watermark_type_choices()));
}

}  // namespace

Result<std::string> run_incremental_filter(const NativeCall& call) {
  const Json& s = call.settings.get();
  const std::string node_id = json_get_string(s, "node_id").value_or(std::string(call.relation));
  auto input = json_get_string(s, "input_relation");
  auto column = json_get_string(s, "column");
  if (!input || !column) return config_error(fmt::format("{}: the stage's settings carry no column or input", node_id));
  const std::optional<std::string> initial = json_get_string(s, "initial_value");
  const std::optional<std::string> pipeline =
      call.pipeline_name ? *call.pipeline_name : std::optional<std::string>();

  const std::string col = quote_ident(*column);
  const std::string from = quote_ident(*input);
  const std::string out = quote_ident(node_id);

  const auto state_path = connector_state_path(pipeline, node_id);
  TRY_ASSIGN(std::optional<SavedWatermarkFile> saved, read_saved_watermark(state_path, pipeline, node_id));
  // Stays empty when the mark is inherited below: the pending piece is for this pipeline's own
  // path, so the text of the legacy file must not stand in for it.
  const std::optional<std::string> read_text = saved ? std::optional<std::string>(saved->text) : std::nullopt;
  std::optional<SavedWatermark> mark = saved ? std::optional<SavedWatermark>(saved->mark) : std::nullopt;
  if (!mark && pipeline) {
    // Marks saved before sub-pipeline runs were named sit in the unnamed folder.
    if (auto legacy = connector_state_path(std::nullopt, node_id)) {
      TRY_ASSIGN(std::optional<SavedWatermarkFile> inherited, read_saved_watermark(legacy, std::nullopt, node_id));
      if (inherited) {
        mark = std::move(inherited->mark);
        std::fprintf(stderr,
                     "sorbel: %s has no watermark yet, so it inherited the one at %s (written before "
                     "sub-pipeline runs were named). It keeps its own from now on.\n",
                     node_id.c_str(), utf8_lossy(legacy->string()).c_str());
      }
    }
  }

  if (mark) {
    // Without a saved file of its own, a mark can only have come from the unnamed folder, so that
    // path exists and can be dereferenced. The mismatch check is given the file the mark was read
    // from.
    const std::filesystem::path mark_path = saved ? *state_path : *connector_state_path(std::nullopt, node_id);
    if (auto mismatch = watermark_column_mismatch(*mark, *column, mark_path, saved ? pipeline : std::nullopt, node_id))
      return std::unexpected(std::move(*mismatch));
  }

  std::string filter;
  if (mark) {
    // The comparison is strict, so rows equal to the mark count as already loaded, and a NULL in
    // the column never passes. The cast makes the column's own order apply: with a mark of 41 and
    // type INTEGER, 9 stays below it, while as text '9' would sort after '41'.
    filter = fmt::format("{} > CAST({} AS {})", col, duckdb_text_expression(mark->value), mark->type);
  } else if (initial) {
    // An initial value comes without a type, so the type is taken from one non-NULL row of the
    // input. If the probe fails or finds no such row, the type stays empty and the step goes on
    // with the uncast comparison.
    auto probe = duckdb_query_json_rows(
        call.ctx, call.database,
        fmt::format("SELECT typeof({0}) AS t FROM {1} WHERE {0} IS NOT NULL LIMIT 1;", col, from));
    std::optional<std::string> type;
    if (probe && !probe->empty() && (*probe)[0]->is_object()) {
      if (auto t = (*probe)[0]->find("t"); t != (*probe)[0]->end() && t->is_string()) type = t->get<std::string>();
    }
    if (type) {
      TRY_ASSIGN(std::string checked, column_watermark_type(node_id, *column, *type));
      filter = fmt::format("{} > CAST({} AS {})", col, duckdb_text_expression(*initial), checked);
    } else {
      filter = fmt::format("{} > {}", col, duckdb_text_expression(*initial));
    }
  }

  // The table is replaced even when no row passes the filter, so a run with nothing new leaves an
  // empty table and not the rows of the run before.
  TRY(run_duckdb_cli(call.ctx, call.database,
                     fmt::format("CREATE OR REPLACE TABLE {} AS SELECT * FROM {}{};", out, from,
                                 filter.empty() ? std::string() : " WHERE " + filter),
                     false));
  // The mark is the highest value loaded. A NaN would be that value (it orders after every
  // number, so no later row passes it, while a NaN row passes every mark and loads again on
  // every run); rows with no value at all leave nothing to save, so the next run would load them
  // again. Both fail the step instead, naming the column and the row.
  TRY_ASSIGN(auto rows, duckdb_query_json_rows(
                            call.ctx, call.database,
                            fmt::format("SELECT CAST(MAX({0}) AS VARCHAR) AS v, typeof(MAX({0})) AS t, count(*) AS n, "
                                        "count({0}) AS valued, (SELECT min(r) FROM (SELECT row_number() OVER () AS r, "
                                        "{0} AS w FROM {1}) WHERE typeof(w) IN ('FLOAT', 'DOUBLE') AND isnan(TRY_CAST(w AS "
                                        "DOUBLE))) AS nan_row FROM {1};",
                                        col, out)));
  if (!rows.empty() && rows[0]->is_object()) {
    const Json& row = rows[0].get();
    // The subquery gives NULL unless a FLOAT or DOUBLE value is NaN, so an integer here is itself
    // the finding.
    if (auto nan_row = row.find("nan_row"); nan_row != row.end() && nan_row->is_number_integer())
      return query_error(fmt::format(
          "{}: the watermark column {} holds NaN in row {} of the rows loaded; a NaN orders after every number, so "
          "a mark taken from it would let no later row through. Replace it (or filter such rows out) upstream",
          node_id, *column, nan_row->get<std::int64_t>()));
    const auto count_of = [&](const char* key) {
      auto it = row.find(key);
      return it != row.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
    };
    // Only a load without a bound can get here with rows, since the > of a mark or an initial
    // value drops NULLs. Three rows that are all NULL give n = 3 and valued = 0 and fail; an empty
    // input gives n = 0 and passes.
    if (!mark && count_of("n") > 0 && count_of("valued") == 0)
      return query_error(fmt::format(
          "{}: the watermark column {} is NULL in every one of the {} rows loaded, so no mark can be saved and the "
          "next run would load them all again; give the column values (or filter such rows out) upstream",
          node_id, *column, count_of("n")));
    auto v = row.find("v");
    // MAX is NULL when no row was loaded, so nothing is queued and this step leaves the saved
    // state as it was.
    if (v != row.end() && v->is_string() && state_path && call.pending) {
      // A type the next run could not cast to is refused now rather than saved.
      TRY_ASSIGN(std::string type, column_watermark_type(node_id, *column, text_member(row, "t", "VARCHAR")));
      StatePiece piece;
      piece.path = *state_path;
      expect_state_text(piece, read_text);
      Json doc = Json::object();
      doc["column"] = *column;
      // Value and type are saved as a pair because the next run rebuilds its bound from both,
      // casting this text to that type.
      doc["value"] = v->get<std::string>();
      doc["type"] = std::move(type);
      piece.document = std::move(doc);
      push_pending_state(*call.pending, std::move(piece));
    }
  }
  // Tested before the initial value because a mark, own or inherited, also takes precedence over
  // it in the filter.
  if (mark) return fmt::format("incremental: loaded rows past the saved {} watermark", *column);
  // The first run has no watermark to compare with: say what it did load instead.
  if (initial)
    return fmt::format("incremental: no saved {0} watermark yet; loaded rows past the initial value {1}",
                       *column, *initial);
  return fmt::format("incremental: no saved {} watermark yet, so every row was loaded", *column);
}

}  // namespace sorbel
