#pragma once
// The column rules of the Oracle sink, pure functions of the upstream columns as DuckDB's
// DESCRIBE prints them: the Oracle type a missing table gets, which columns can travel as bound
// text, and the binds of the array-bound insert with the select list that reads their rows.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/connectors/databases/sql_helpers.h"

namespace sorbel {

// The type key: the DuckDB type text trimmed, ASCII letters upper-cased.
std::string oracle_type_key(std::string_view duckdb_type);

// The Oracle type of a CREATE TABLE column: DECIMAL/NUMERIC(p,s) as NUMBER(p,s), BOOLEAN
// NUMBER(1), the integers NUMBER(5), (10), (19), (20) and (38), REAL BINARY_FLOAT, DOUBLE
// BINARY_DOUBLE, DATE, the timestamps TIMESTAMP (or TIMESTAMP WITH TIME ZONE), the binary types
// BLOB, everything else VARCHAR2(4000).
std::string oracle_column_type(std::string_view duckdb_type);

// True for a type whose values cannot travel as one bound text: time zones, binary types,
// lists ("[]"), structs, maps and unions.
bool oracle_type_is_complex(std::string_view duckdb_type);

// The binds of "INSERT ... VALUES (...)" and the DuckDB select list that reads the rows for
// them, one entry per column in order: DATE through TO_DATE and strftime('%Y-%m-%d'),
// timestamps through TO_TIMESTAMP and strftime('%Y-%m-%d %H:%M:%S.%f'), every other column a
// plain ":n". Exact numbers that JSON would carry as a float (DECIMAL, HUGEINT, UHUGEINT) are
// read as text, so no digit is lost on the way. A complex column ends the walk: the plan is
// then not usable and holds the entries before it.
struct OracleBindPlan {
  std::vector<std::string> binds;
  std::vector<std::string> selects;
  bool usable = true;
};
OracleBindPlan oracle_bind_plan(std::span<const ColumnPair> columns);

// True for the exact numeric types that JSON rows must carry as text (DECIMAL, NUMERIC,
// HUGEINT, UHUGEINT).
bool oracle_reads_as_text(std::string_view duckdb_type);

// The DuckDB select list of the literal insert and the upsert: "*", or "* REPLACE (...)" reading
// the columns of oracle_reads_as_text as VARCHAR.
std::string oracle_literal_select_list(std::span<const ColumnPair> columns);

}  // namespace sorbel
