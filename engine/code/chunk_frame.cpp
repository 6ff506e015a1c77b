/*
 * Gives row steps their common start and end: settings are read as text, upstream rows come in as
 * JSON through DuckDB, and results are written back to a table. A step begins with the start
 * function and lands its rows under the output name it got there.
 */
#include "engine/code/chunk_frame.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "engine/base/sql/text.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/spill/spill.h"
#include "engine/exec/duckdb/stage_probes.h"

namespace sorbel {

// An empty string in the settings counts as set and is returned, not replaced by the fallback.
std::string row_step_setting(const Json& settings, std::string_view key, std::string_view fallback) {
  if (settings.is_object()) {
    auto it = settings.find(key);
    if (it != settings.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

Result<std::optional<std::vector<JsonValue>>> read_row_step_input(const NativeCall& call,
                                                                        std::string_view input,
                                                                        std::string_view output) {
  TRY_ASSIGN(auto rows, duckdb_query_json_rows(call.ctx, call.database,
                                               fmt::format("SELECT * FROM {};", quote_ident(input))));
  // A returned list therefore has at least one row; nullopt means `output` already exists and
  // needs no landing.
  if (!rows.empty()) return std::optional<std::vector<JsonValue>>(std::move(rows));
  TRY(create_empty_table_like(call.ctx.duckdb_bin, call.database, output, input, call.ctx.cancel.get()));
  return std::optional<std::vector<JsonValue>>();
}

Result<RowStepInput> start_row_step(const NativeCall& call) {
  if (call.ctx.cancelled()) return cancelled_error();
  const Json& s = call.settings.get();
  RowStepInput in;
  in.output = row_step_setting(s, "node_id", call.relation);
  TRY_ASSIGN(in.rows, read_row_step_input(call, row_step_setting(s, "upstream"), in.output));
  return in;
}

Result<void> land_row_step_output(const NativeCall& call, std::string_view output, const std::vector<JsonValue>& rows) {
  return spill_rows_to_table(call.ctx.duckdb_bin, call.database, output, rows);
}

Json row_with_member(Json row, const std::string& key, Json value) {
  // A row that is not an object is discarded: 5 with key "k" and value 1 gives {"k": 1}.
  if (!row.is_object()) row = Json::object();
  row[key] = std::move(value);
  return row;
}

}  // namespace sorbel
