#pragma once
// The upstream rows of a native file writer with every value exact. DuckDB's JSON rows give a
// DECIMAL, a HUGEINT or a UHUGEINT as a JSON number, which a double holds rounded, a DOUBLE's
// NaN and infinities as no number at all, and a nested value with its inner numbers the same
// way; a writer given those writes other values than the source's. Here each column is read in
// a form that keeps its value, and the writer learns from the column what kind of value it is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/engine_context.h"

namespace sorbel {

enum class ExactKind {
  Bool,    // a JSON boolean
  Number,  // DuckDB's text of the number: every digit; "nan", "inf" and "-inf" for a DOUBLE or FLOAT
  Text,    // DuckDB's text of the value (texts, dates, times, intervals, blobs as "\x00\xFF", ...)
  Json,    // a JSON text: a JSON column as stored, a list, struct, map or union as to_json writes it
};

struct ExactColumn {
  std::string name;
  std::string type;  // as DESCRIBE prints it
  ExactKind kind = ExactKind::Text;
};

struct ExactRows {
  std::vector<ExactColumn> columns;
  std::vector<JsonValue> rows;  // JSON objects, members in column order: null, a boolean or a string
};

// The kind a DuckDB column type is read as.
ExactKind exact_kind_of(std::string_view duckdb_type);
// The SELECT over `relation` that reads `columns` in their exact forms.
std::string exact_rows_select_sql(const std::vector<ExactColumn>& columns, std::string_view relation);
// Describes `relation` in `database` and reads its rows through exact_rows_select_sql.
Result<ExactRows> query_exact_rows(const EngineContext& ctx, const std::optional<std::string>& database,
                                   std::string_view relation);

// Whether a number text is one of DuckDB's texts for NaN and the infinities, and which.
enum class NonFinite { None, NaN, PlusInfinity, MinusInfinity };
NonFinite non_finite_of(std::string_view number_text);

// What a number text of a column of `type` is exactly, for a format whose numbers are 64-bit
// integers and floats: the integer when the text is a whole number within 64 bits; the float
// when the float is the number (a DOUBLE's or FLOAT's text, the shortest that reads back as
// its float; NaN and the infinities; a whole number within 2^53; a decimal whose digits, the
// trailing zeros of its fraction left out, are the float's shortest text); else neither (a
// DECIMAL, HUGEINT, UHUGEINT or UBIGINT that only its digits hold). The one rule every file
// writer uses to choose between a number and the number's text.
struct ExactNumber {
  std::optional<std::int64_t> integer;
  std::optional<double> real;
};
ExactNumber exact_number(std::string_view number_text, std::string_view type);

}  // namespace sorbel
