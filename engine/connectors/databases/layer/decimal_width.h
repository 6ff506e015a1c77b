#pragma once
// The DuckDB type of a server decimal column whose declared type says too little: PostgreSQL's
// numeric without a precision (the type of sum() and avg() over numerics too), or a numeric or
// MySQL DECIMAL wider than DuckDB's 38 digits. A DOUBLE would round such values
// (12345678901234567891 lands as 1.2345678901234567e+19), so the column reads as the narrowest
// DECIMAL(p,s) that holds every value the read returns, decided once all of them are in, or the
// read fails naming the column and a value none holds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"

namespace sorbel {

// DuckDB's widest DECIMAL.
inline constexpr int kDuckdbDecimalDigits = 38;

class DecimalWidth {
 public:
  // One value as the server prints it: an optional sign, digits, an optional point and digits
  // ("-0012.3400", ".5"). Anything else ("NaN", "Infinity", an exponent) is a value no DECIMAL
  // holds. `row` counts from 1.
  void take(std::string_view text, std::uint64_t row);

  // Each value of a JSON array text as the server prints the array of a decimal column's texts
  // (`["1.5",null,["-2"]]`): every string in it is taken as one value.
  void take_json_strings(std::string_view json, std::uint64_t row);

  // "DECIMAL(p,s)": the digits before the point of the widest value and the scale of the value
  // with the most digits after it, as the server wrote them, or without trailing zeros where
  // that is what makes them fit in 38 digits. `when_empty` when no value was taken. Error (Query):
  // "{family}: column {column} holds {value} in row {n}, which no DECIMAL holds ..." or "... needs
  // {d} digits ..., more than the 38 a DuckDB DECIMAL has; cast the column in the query".
  Result<std::string> type(std::string_view family, std::string_view column, std::string_view when_empty) const;

 private:
  struct Seen {
    std::string text;  // cut for messages
    std::uint64_t row = 0;
  };
  int integer_digits_ = 0;
  int scale_ = 0;          // as written
  int trimmed_scale_ = 0;  // without trailing zeros
  bool any_ = false;
  int widest_value_ = 0;   // integer digits and trimmed scale of one value
  std::optional<Seen> widest_, most_integer_, most_scale_, unheld_;
};

// The fields of one row of the layer's row files (headerless CSV, '"' quotes doubled inside, an
// unquoted empty field for NULL, its line end at most once at the end) as texts, into `fields`
// (its strings reused); `nulls` says which are NULL.
void layer_csv_fields(std::string_view row, std::vector<std::string>& fields, std::vector<bool>& nulls);

}  // namespace sorbel
