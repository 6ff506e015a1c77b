#pragma once
// The engine's own Parquet copies of rows (the open windows of xf.tumble, the rows handed to a
// child pipeline, the snapshot of parallel branches) keep every value and every type: the
// kept copy of engine/base/sql/kept_parquet.h, written and read back through DuckDB.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/sql/kept_parquet.h"
#include "engine/error.h"
#include "engine/exec/engine_context.h"

namespace sorbel {

// The columns of `select` as DuckDB describes them. Errors: DuckDB's.
Result<std::vector<KeptParquetColumn>> describe_select_columns(const EngineContext& ctx,
                                                               const std::string& database,
                                                               std::string_view select);

// kept_parquet_copy_sql for the rows of `select`, described on `database` first.
Result<std::string> kept_parquet_copy_of(const EngineContext& ctx, const std::string& database,
                                         std::string_view select, std::string_view path_sql,
                                         std::string_view options = {});

// kept_parquet_restore_sql for the file at `path_sql` (body of a SQL literal), its metadata
// read by DuckDB; any Parquet file without the metadata reads as it is. Errors: DuckDB's, and
// kept_parquet_restore_sql's.
Result<std::string> kept_parquet_read_sql(const EngineContext& ctx, const std::optional<std::string>& database,
                                          std::string_view path_sql);

// kept_parquet_read_sql through run_duckdb_sql_json, for callers that hold the program and a
// database file rather than a run handle.
Result<std::string> kept_parquet_read_sql_on(const std::filesystem::path& duckdb_bin,
                                             const std::filesystem::path& database, std::string_view path_sql,
                                             const std::atomic<bool>* cancel = nullptr);

// Every "read_parquet('{path}')" in `sql`, for a file in `kept` (paths as in
// EngineContext::kept_parquet_inputs), becomes "({kept_parquet_read_sql of it})". The files'
// metadata is read only for a file `sql` names. Errors: kept_parquet_read_sql's.
Result<std::string> with_kept_parquet_reads(const EngineContext& ctx, std::string sql,
                                            const std::vector<std::string>& kept);

}  // namespace sorbel
