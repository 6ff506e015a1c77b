/*
 * Reads a whole table into memory through DuckDB or, when it holds no rows, creates the output
 * with the same columns, so that a caller given nothing has no landing left to do.
 */
#include "engine/code/code_rows_frame.h"

#include <fmt/format.h>

#include "engine/base/sql/text.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/duckdb/stage_probes.h"

namespace sorbel {

Result<std::optional<std::vector<JsonValue>>> read_rows_or_land_empty(const EngineContext& ctx,
                                                                      const std::string& database,
                                                                      std::string_view input,
                                                                      std::string_view output) {
  if (ctx.cancelled()) return cancelled_error();
  TRY_ASSIGN(std::vector<JsonValue> rows,
             duckdb_query_json_rows(ctx, database, fmt::format("SELECT * FROM {};", quote_ident(input))));
  if (!rows.empty()) return rows;
  TRY(create_empty_table_like(ctx.duckdb_bin, database, output, input, ctx.cancel.get()));
  // An engaged result thus holds at least one row.
  return std::nullopt;
}

}  // namespace sorbel
