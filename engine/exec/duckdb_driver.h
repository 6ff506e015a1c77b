#pragma once
// Runs SQL through the DuckDB command-line program.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/doc/json_value.h"
#include "engine/error.h"
#include "engine/exec/engine_context.h"

namespace sorbel {

// Runs `sql` as a script (written to the program's standard input) against `database`
// (in-memory when absent); returns standard output. Polls the context's cancel flag while
// waiting and kills the process when it is set.
Result<std::string> run_duckdb_cli(const EngineContext& ctx, const std::optional<std::string>& database,
                                   std::string_view sql, bool json);
// Runs one SQL text given with -c; standard output is discarded.
Result<void> run_duckdb_sql(const std::filesystem::path& duckdb_bin,
                            const std::filesystem::path& database, std::string_view sql);
// run_duckdb_cli with json, then the rows of the first JSON array printed (empty if none).
Result<std::vector<JsonValue>> duckdb_query_json_rows(const EngineContext& ctx,
                                                      const std::optional<std::string>& database,
                                                      std::string_view sql);
// Whether "-unsigned" is passed to DuckDB (SORBEL_ALLOW_UNSIGNED_EXTENSIONS).
bool allow_unsigned_extensions();

}  // namespace sorbel
