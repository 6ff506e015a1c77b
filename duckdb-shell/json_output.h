#pragma once
// Renders the values of DuckDB result vectors as JSON text, the way DuckDB's command line
// prints them in its JSON mode.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/duckdb_capi.h"

namespace sorbel::shell {

//! How the values of one column (or of one nested child) are written; built once per
//! result from the column's logical type so that the per-row path does no type lookups.
struct ValueFormat {
  duckdb_type type = DUCKDB_TYPE_INVALID;
  //! Physical storage of DECIMAL and ENUM values.
  duckdb_type storage = DUCKDB_TYPE_INVALID;
  uint8_t scale = 0;
  idx_t array_size = 0;
  //! A VARCHAR column that already holds JSON text, written as it is.
  bool raw_json = false;
  //! Quoted, escaped object keys of STRUCT fields and UNION members, each followed by ":".
  std::vector<std::string> keys;
  std::vector<std::string> enum_values;
  //! The same enum values as they are, unquoted.
  std::vector<std::string> enum_texts;
  std::vector<ValueFormat> children;
};

//! The format for values of `type`; `type` stays owned by the caller.
ValueFormat make_value_format(duckdb_logical_type type);

//! True for types that are printed by their DuckDB text form (dates, times, intervals, blobs,
//! UUIDs, bit strings, big numbers and any type this shell does not know), which only DuckDB
//! itself can produce; the shell has DuckDB cast such columns before reading them.
bool printed_as_text(duckdb_type type);

//! True when `format` or one of its nested children is printed as text.
bool holds_text_type(const ValueFormat& format);

//! Appends the JSON form of row `row` of `vector`. NULL is null; integers of every width and
//! DECIMAL are numbers; FLOAT and DOUBLE use the shortest form that reads back to the same
//! value, always with a fraction or exponent, and NaN and the infinities are the bare tokens
//! NaN, Infinity and -Infinity (DuckDB's own output, which strict JSON readers refuse); LIST
//! and ARRAY are arrays; STRUCT and MAP are objects; a UNION is its member's value. A type
//! printed as text must have been cast to VARCHAR before.
void append_json_value(std::string& out, duckdb_vector vector, const ValueFormat& format, idx_t row);

//! Appends a double in the form described above.
void append_json_double(std::string& out, double value);

//! The integer a DECIMAL value is stored as (its digits without the point) or an ENUM value's
//! index in its dictionary.
__int128 stored_integer_at(duckdb_vector vector, const ValueFormat& format, idx_t row);

//! The bytes of a VARCHAR or BLOB vector entry.
std::string_view string_at(duckdb_vector vector, idx_t row);

}  // namespace sorbel::shell
