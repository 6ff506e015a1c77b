#pragma once
// The SQL of the Parquet copies that keep every value and type.
//
// DuckDB's Parquet writer stores HUGEINT and UHUGEINT as DOUBLE (2^127-1 comes back as
// 1.7014118346046923e+38), INTERVAL as Parquet's months/days/milliseconds (microseconds lost,
// 1000000 hours wrapped to 227:03:25.952, negative intervals refused) and TIME WITH TIME ZONE
// as UTC (its offset lost), at any depth of a LIST, STRUCT or MAP. A kept copy writes a column
// whose type holds one of them as its DuckDB text instead, which casts back to the type
// exactly, and records the column's type in the file's key/value metadata (key kKeptTypesKey:
// a JSON object from column name to DuckDB type text). Every other column is written as DuckDB
// writes it. The reader (kept_parquet_restore_sql) casts the recorded columns back; any other
// Parquet reader sees the text, every digit kept.
//
// A file's metadata is outside input: a type text goes into SQL only once it reads as a DuckDB
// type by duckdb_type_text_is_plain (no statement can be smuggled through it).
//
// Pure functions.

#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"

namespace sorbel {

inline constexpr std::string_view kKeptTypesKey = "sorbel.kept_types";

// The type words of DuckDB's type texts whose values DuckDB's Parquet writer changes (see above),
// as the alternatives of a regular expression (DuckDB's regexp functions): every Parquet write
// of the engine, the kept copies and the Parquet sinks alike, picks its columns by them, and
// parquet_changes_type reads the same words.
inline constexpr std::string_view kParquetChangedTypeWords = "HUGEINT|UHUGEINT|INTERVAL|TIMETZ|TIME WITH TIME ZONE";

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
// it); `options` follows FORMAT PARQUET (", ..." or empty). Without such a column, the plain
// "COPY ({select}) TO '{path}' (FORMAT PARQUET{options})".
std::string kept_parquet_copy_sql(std::string_view select, const std::vector<KeptParquetColumn>& columns,
                                  std::string_view path_sql, std::string_view options = {});

// The same copy for SQL compiled before the column types are known: statements that describe
// `select` (a SELECT statement) when they run, choose the columns by the same rule (matched on
// DuckDB's type text, so a quoted name holding one of the words takes the text form too, which
// reads back the same), and copy the rows to `target` (a complete SQL string literal, as
// file_literal gives it). They use, and then drop, two session variables.
std::string kept_parquet_copy_script(std::string_view select, std::string_view target,
                                     std::string_view options = {});
// kept_parquet_copy_script of the rows of `relation`.
std::string kept_parquet_copy_script_of(std::string_view relation, std::string_view target,
                                        std::string_view options = {});

// The Parquet writes of the sinks, which keep every value in a file any Parquet reader reads:
// HUGEINT and UHUGEINT columns as their text, INTERVAL columns as STRUCT(months INTEGER, days
// INTEGER, micros BIGINT) (the interval is to_months(months) + to_days(days) +
// to_microseconds(micros)), TIME WITH TIME ZONE columns and those types inside a list, struct
// or map as their text; every other column as it is, where it stands.
//
// A query opening with kParquetExactMark asks for that form: our duckdb program prepares the
// query of a COPY to Parquet anyway, and where one of its columns' types is such a type (or a
// nested type, which it leaves to DuckDB's type text to judge) it runs parquet_exact_columns_sql
// and writes the rows of parquet_exact_select_sql instead; otherwise the COPY runs as it stands,
// one statement reading its input once.
inline constexpr std::string_view kParquetExactMark = "/* sorbel: every value kept */ ";
// "<kParquetExactMark><source>": the query of such a COPY over `source` (a SELECT statement).
std::string parquet_exact_query(std::string_view source);
// The statement that describes `source` (a SELECT) and sets the DuckDB variable
// sorbel_parquet_columns to the select list that keeps each of its values (the form above),
// "*" when no column needs it, and the SELECT over `source` with that list, `order` (an ORDER BY
// clause, or empty) after it.
std::string parquet_exact_columns_sql(std::string_view source);
std::string parquet_exact_select_sql(std::string_view source, std::string_view order);
// The query that gives, as its one value, the kept types of such a write over `source`: a JSON
// object from the name of each column the form changes to its DuckDB type text ("{}" or NULL when
// it changes none), for the file's key/value metadata under kKeptTypesKey, so that an engine read
// of the file (kept_parquet_restore_sql) restores the types; any other reader sees the form.
std::string parquet_exact_kept_types_sql(std::string_view source);

// The DuckDB type text of the STRUCT an INTERVAL column is written as by the sinks' form (with
// its field names unquoted).
inline constexpr std::string_view kIntervalStructType = "STRUCT(months INTEGER, days INTEGER, micros BIGINT)";

// The SELECT statement that reads the file at `path_sql` back as kept_parquet_copy_sql or a
// sink's form wrote it: "SELECT * REPLACE (CAST(c AS T) AS c, ...) FROM read_parquet('...')", or
// "SELECT * FROM read_parquet('...')" when `kept_types_json` (the metadata's value) is empty or
// names no column. An INTERVAL column the file holds as kIntervalStructType (`stored`: the
// file's columns as DuckDB describes them) is summed back from its parts. Errors: Query
// "{path}: the file's column types cannot be read back: {why}".
Result<std::string> kept_parquet_restore_sql(std::string_view path_sql, std::string_view kept_types_json,
                                             const std::vector<KeptParquetColumn>& stored = {});

}  // namespace sorbel
