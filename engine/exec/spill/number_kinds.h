#pragma once
// The numbers of a spill's columns, recorded while the rows are written, so that DuckDB lands
// every one with its digits.
//
// DuckDB's JSON reader reads every number with a fraction or an exponent as a double, an
// integer past 64 bits as a double too, and types a column of integers and doubles DOUBLE: so
// 12345678901234567.89 (an exact number of the engine's JSON) would land as
// 1.2345678901234568e16, and 9007199254740993 beside a 1.5 as 9007199254740992. The staging
// line therefore carries such numbers of the row's top level as JSON strings of their digits:
// the engine's exact numbers, and integers a double does not hold (past 2^53 either way). Every
// other number stays a JSON number. For each column the recorder keeps what kinds of numbers it
// held, how many whole digits and decimals they need and in which row, and at the finish names
// the type that holds every one of them:
//   - integers only: BIGINT when all fit 64 bits signed, UBIGINT when all are unsigned and one
//     is past 2^63, HUGEINT when all fit 128 bits signed, UHUGEINT when all are unsigned and fit
//     128 bits;
//   - any fraction (an exact decimal, or a double beside a quoted integer): DECIMAL(p,s) with s
//     the most decimals any number of the column was written with and p the most whole digits
//     plus s;
// and refuses a column no such type holds (more than 38 digits together, an integer past 128
// bits) naming the column, the row and the number. A column that also holds text, booleans or
// nested values stays as DuckDB types it (text, where the quoted numbers keep their digits); a
// column with no quoted number is left to DuckDB, but for a column of integers of both signs,
// which DuckDB types HUGEINT and which lands BIGINT. Nested values are written
// as they are, their numbers as numbers.
//
// One recorder per spill, used on one thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"

namespace sorbel {

class SpillNumberKinds {
 public:
  // Appends the staging line of `row` (without its line feed) to `out`, as append_json_text
  // writes it except for the quoted numbers above, recording the numbers of an object row's
  // members as those of row `row_number` (counted from 1). Returns false, with `out` as it was,
  // when a string of `row` is not UTF-8 (as append_json_text).
  bool append_row(std::string& out, const Json& row, std::uint64_t row_number);

  // The same for a row given as its JSON text (one valid JSON value without line breaks, as
  // spill_push_row_text takes it): the text is copied as it is but for the quoted numbers of its
  // top level.
  void append_row_text(std::string& out, std::string_view line, std::uint64_t row_number);

  // The "* REPLACE" entries (without the parentheses) that cast each column holding a quoted
  // number (or integers of both signs) to its type, "" when there is none. `table` names the stage's relation in errors.
  // Errors: Query "{table}: column \"{column}\", row {row}: the number {text} and the column's
  // other numbers need more than the 38 digits of a DECIMAL..." or "...: the integer {text} and
  // the column's other integers fit no 128-bit integer...".
  Result<std::string> casts(std::string_view table) const;

  struct Column;

 private:
  Column& column(std::string_view name, std::size_t position);

  std::vector<Column> columns_;                         // in the order first seen
  std::unordered_map<std::string, std::size_t> index_;  // name -> columns_ index
  std::vector<std::size_t> by_position_;                // the column of each member position of the last row
  std::string key_;                                     // scratch: a decoded member name
};

// What one column held. Public for the recorder's helpers only.
struct SpillNumberKinds::Column {
  std::string name;
  bool other = false;           // text, a boolean or a nested value
  bool quoted = false;          // a number written as the string of its digits
  bool fraction = false;        // a number with a fraction or an exponent
  bool negative = false;        // a negative integer
  bool past_int64 = false;      // an integer past 2^63 - 1
  bool past_uint64 = false;     // an integer past 64 bits
  bool past_hugeint = false;    // an integer past HUGEINT's range
  bool past_uhugeint = false;   // an integer past UHUGEINT's range (or below HUGEINT's)
  std::int64_t whole_digits = 0;
  std::int64_t decimals = 0;
  // The first number with which whole digits and decimals together passed 38, and the first
  // integer past HUGEINT's range and past UHUGEINT's, for the refusal.
  std::uint64_t too_many_digits_row = 0;
  std::string too_many_digits_text;
  std::uint64_t past_hugeint_row = 0;
  std::string past_hugeint_text;
  std::uint64_t past_uhugeint_row = 0;
  std::string past_uhugeint_text;
  std::uint64_t first_negative_row = 0;
  std::string first_negative_text;
};

}  // namespace sorbel
