#pragma once
// How the row-by-row code steps (code.python, code.javascript) read their upstream rows with the
// columns' types and land the rows their code gives back, so that an identity step gives the
// rows it was given: same types, every digit.
//
// A runtime holds fewer kinds of value than DuckDB: a number, a text, a boolean, a list, an
// object. The rows go out as DuckDB's JSON gives them (duckdb_query_json_rows: every digit of a
// DECIMAL, HUGEINT, UHUGEINT and UBIGINT kept, NaN and the infinities as those doubles), and the
// rows that come back are landed column by column:
//   - an output column named like an input column lands as that column's type when every value
//     of it is that type's value unchanged: an integer within an integer type's range, a number
//     with no more digits than a DECIMAL(p,s) holds (or the text of one, the form a decimal no
//     double holds takes in JavaScript), a double for DOUBLE (an integer a double holds too, as
//     JavaScript gives 2.0 back as 2), a boolean, a text for VARCHAR; a text that reads as the
//     type for the types that travel as text (dates, times, timestamps, intervals, blobs as
//     DuckDB's escapes, UUIDs, ...), a JSON column's text, a list or an object that reads as a
//     LIST, STRUCT or MAP type. Every value is landed from its text, never through a double;
//   - any other column of numbers lands as the narrowest of BIGINT, UBIGINT, HUGEINT, UHUGEINT
//     that holds its integers, DOUBLE when its numbers are doubles, or else the DECIMAL(p,s) that
//     holds every digit; a number no DECIMAL(38,s) holds fails the step naming the column and
//     the row;
//   - any other column is typed by DuckDB's reading of the values, as before.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/engine_context.h"

namespace sorbel {

struct CodeColumn {
  std::string name;
  std::string type;  // as DESCRIBE prints it
};

struct CodeInputRows {
  std::vector<CodeColumn> columns;
  std::vector<JsonValue> rows;
};

// Cancelled when the run is cancelled; else the columns of `input` and its rows (DESCRIBE and
// "SELECT * FROM {input};" in one DuckDB run). With no rows it creates `output` empty like
// `input` and gives nothing. DuckDB's errors are passed on.
Result<std::optional<CodeInputRows>> read_typed_rows_or_land_empty(const EngineContext& ctx,
                                                                   const std::string& database,
                                                                   std::string_view input, std::string_view output);

// How one output column lands: `type` empty for DuckDB's own typing of the values.
struct CodeLandingColumn {
  std::string name;
  std::string type;
  bool checked = false;  // `type` needs DuckDB to say whether every text reads as it
};

// The landing of every column of `rows` (in the order columns first appear), by the rules above.
// Error: Query "{step}: column \"{}\" holds {} in row {}, which no column type holds with every
// digit; ..." for a number no DECIMAL(38,s) holds.
Result<std::vector<CodeLandingColumn>> code_landing_columns(std::string_view step,
                                                            const std::vector<CodeColumn>& input,
                                                            const std::vector<JsonValue>& rows);

// Whether `value` is a value of DuckDB type `type` unchanged, as far as the value itself says
// (the types that travel as text, JSON, lists and structs: of the kind that can read as one,
// which DuckDB then decides).
bool code_value_fits_type(const Json& value, std::string_view type);

// A runtime's number carried back as a text behind `marker` (Python's Decimal, JavaScript's
// BigInt and non-finite numbers): in place and at any depth, a text of the marker and a number of
// the JSON grammar becomes that number with its text kept (json_number_value for an integer, an
// exact number otherwise, so that a decimal stays a decimal), and the marker and "NaN",
// "Infinity" or "-Infinity" that double. Any other text stays as it is.
void revive_marked_numbers(Json& value, std::string_view marker);

// Whether `text` is a number of the JSON grammar and nothing else.
bool is_number_text(std::string_view text);

// Lands `rows` into `output` of the run database by code_landing_columns. Errors: its error,
// the spill's and DuckDB's.
Result<void> land_code_rows(const EngineContext& ctx, const std::string& database, std::string_view output,
                            std::string_view step, const std::vector<CodeColumn>& input,
                            const std::vector<JsonValue>& rows);

}  // namespace sorbel
