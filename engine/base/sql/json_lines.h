#pragma once
// The SQL of the JSON files the system writes from a relation: one object a row, members in
// column order, as newline-delimited lines or as one array.
//
// DuckDB's own JSON writer parses a JSON column's text again and writes its numbers as doubles
// ({"n": 12345678901234567.89} becomes {"n":12345678901234568.0}), and writes NaN and the
// infinities as the bare tokens NaN and Infinity, which no JSON reader takes. These statements
// make each row's line themselves: a JSON column as its own text (its line breaks, which JSON
// allows only between tokens, as spaces), any other value as DuckDB's to_json text, which keeps
// every digit of DECIMAL, HUGEINT, UHUGEINT and UBIGINT; and they fail inside DuckDB, naming the
// column and the row, when a value holds a NaN or an infinity at any depth. Rows with neither a
// JSON column nor a floating-point number are the rows' to_json objects, made in one call each,
// which is what DuckDB's JSON writer writes for them. The lines are written by DuckDB's CSV
// writer with neither quote nor escape, which writes them as they are. The columns are found at
// run time (DESCRIBE), so the statements hold for rows of any shape. A sound write reads its rows
// once, in any order DuckDB reads them: the value check is part of the line, and the row it
// failed in is counted only after the write failed.

#include <string>
#include <string_view>

namespace sorbel {

// The statements that set the DuckDB variables sorbel_json_line and sorbel_json_row, the select
// lists of the rows' lines of `relation` (SELECT <row> FROM (SELECT <line> FROM relation)). Where
// a column holds JSON text or a floating-point number at any depth, <line> is a "* REPLACE (...)"
// list that turns each column, where it stands, into its member text ("name":value, the name as
// a JSON string), a value holding a NaN or an infinity failing there with Invalid Input "Column
// "{name}" holds a non-finite number (NaN or Infinity), and JSON has no number for it: ...", and
// <row> joins them into the line; otherwise <line> is "*" and <row> the row's to_json object, as
// DuckDB's own JSON writer writes it, made in one call.
std::string json_lines_sql(std::string_view relation);

// The failure's detail of such a write (failure_detail.h): statements that find the first row
// holding a non-finite number and fail with Invalid Input "Column "{name}" holds a non-finite
// number (NaN or Infinity) in row {n}, and JSON has no number for it: ..." (rows counted from 1
// in the order the relation gives them; the first such column of the row).
std::string json_lines_failure_detail_sql(std::string_view relation);

// json_lines_sql, then the COPY of the lines to `target` (a SQL literal, declared by the caller),
// inside "[" and "]" and separated by commas when `array`, with `options` (COPY options, e.g.
// "USE_TMP_FILE false", or empty) after the format's own, then json_lines_failure_detail_sql.
std::string json_lines_copy_sql(std::string_view relation, std::string_view target, bool array,
                                std::string_view options);

}  // namespace sorbel
