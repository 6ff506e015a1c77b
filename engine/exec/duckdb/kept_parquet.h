#pragma once
// The engine's own Parquet copies of rows (the open windows of xf.tumble, the rows handed to a
// child pipeline, the snapshot of parallel branches) keep every value and every type.
//
// DuckDB's Parquet writer stores HUGEINT and UHUGEINT as DOUBLE (2^127-1 comes back as
// 1.7014118346046923e+38), INTERVAL as Parquet's months/days/milliseconds (microseconds lost,
// 1000000 hours wrapped to 227:03:25.952, negative intervals refused) and TIME WITH TIME ZONE
// as UTC (its offset lost), at any depth of a LIST, STRUCT or MAP. A column whose type holds one
// of them is written as its DuckDB text instead, which casts back to the type exactly, and the
// file's key/value metadata (key kKeptTypesKey) records the column's type, as a JSON object
// from column name to DuckDB type text. The reader casts such columns back; every other column
// is written and read as DuckDB writes it.
//
// A file's metadata is outside input: a type text goes into SQL only once it reads as a DuckDB
// type by duckdb_type_text_is_plain (no statement can be smuggled through it), and a column
// the metadata gives a type that is not plain fails the read naming the file and the column.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"
#include "engine/exec/engine_context.h"

namespace sorbel {

inline constexpr std::string_view kKeptTypesKey = "sorbel.kept_types";

struct KeptParquetColumn {
  std::string name;
  std::string type;  // DuckDB's type text, as DESCRIBE prints it
};

// Whether DuckDB's Parquet writer changes a value of `duckdb_type` (HUGEINT, UHUGEINT, INTERVAL
// or TIME WITH TIME ZONE anywhere in it; words inside quoted names do not count).
bool parquet_changes_type(std::string_view duckdb_type);

// Whether `type_text` reads as one DuckDB type: type names of letters, digits, "_" and single
// blanks, DECIMAL's and other arguments in parentheses, STRUCT/UNION fields (a bare or a
// double-quoted name, then a type), MAP's two types, ENUM's quoted texts, and "[]" / "[n]"
// suffixes, with every quote closed and every parenthesis matched.
bool duckdb_type_text_is_plain(std::string_view type_text);

// "COPY (SELECT ... FROM ({select})) TO '{path}' (FORMAT PARQUET, KV_METADATA ...{options})":
// the rows of `select` (a SELECT statement whose columns are `columns`, in order), each column
// whose type parquet_changes_type cast to VARCHAR and recorded in the metadata. `path_sql` is
// the file's path as the body of a SQL string literal (quotes doubled, as sql_path_text gives
// it); `options` follows FORMAT PARQUET (", ..."
// or empty).
std::string kept_parquet_copy_sql(std::string_view select, const std::vector<KeptParquetColumn>& columns,
                                  std::string_view path_sql, std::string_view options = {});

// The columns of `select` as DuckDB describes them. Errors: DuckDB's.
Result<std::vector<KeptParquetColumn>> describe_select_columns(const EngineContext& ctx,
                                                               const std::string& database,
                                                               std::string_view select);

// kept_parquet_copy_sql for the rows of `select`, described on `database` first.
Result<std::string> kept_parquet_copy_of(const EngineContext& ctx, const std::string& database,
                                         std::string_view select, std::string_view path_sql,
                                         std::string_view options = {});

// The SELECT statement that reads the file at `path_sql` back as it was written by
// kept_parquet_copy_sql: "SELECT * REPLACE (CAST(c AS T) AS c, ...) FROM read_parquet('...')",
// or "SELECT * FROM read_parquet('...')" for a file without the metadata (any Parquet file).
// `kept_types_json` is the metadata's value; kept_parquet_read_sql reads it from the file.
// Errors: Query "{path}: the file's column types cannot be read back: {why}".
Result<std::string> kept_parquet_restore_sql(std::string_view path_sql, std::string_view kept_types_json);
Result<std::string> kept_parquet_read_sql(const EngineContext& ctx, const std::optional<std::string>& database,
                                          std::string_view path_sql);

// Every "read_parquet('{path}')" in `sql`, for a file in `kept` (paths as in
// EngineContext::kept_parquet_inputs), becomes "({kept_parquet_read_sql of it})". The files'
// metadata is read only for a file `sql` names. Errors: kept_parquet_read_sql's.
Result<std::string> with_kept_parquet_reads(const EngineContext& ctx, std::string sql,
                                            const std::vector<std::string>& kept);

}  // namespace sorbel
