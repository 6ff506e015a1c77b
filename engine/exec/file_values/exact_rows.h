#pragma once
// The upstream rows of a native file writer with every value exact. DuckDB's JSON rows give a
// DECIMAL, a HUGEINT or a UHUGEINT as a JSON number, which a double holds rounded, a DOUBLE's
// NaN and infinities as no number at all, and a nested value with its inner numbers the same
// way; a writer given those writes other values than the source's. Here each column is read in
// a form that keeps its value, and the writer learns from the column what kind of value it is.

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

}  // namespace sorbel
