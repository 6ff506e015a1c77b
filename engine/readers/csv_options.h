#pragma once
// read_csv_auto options of CSV and TSV sources, the typed read of a declared schema and the
// statement that returns the rows whose values do not fit their declared types.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"

namespace sorbel {

// DuckDB type of a declared column type (string -> VARCHAR, int32 -> INTEGER, ...).
const char* duckdb_type_name(ColumnType type);

// The DuckDB type a declared column reads as: duckdb_type_name, with a decimal column's digits
// ("DECIMAL(38,2)"; a bare decimal is DuckDB's own DECIMAL(18,3), spelt out).
std::string column_duckdb_type(const Column& column);

// True (as SQL) when the text `text` (an expression) is a number that the DECIMAL of `digits`
// holds unchanged: no more integer digits than precision - scale, and no digit other than 0
// past the scale ("1.2300" fits decimal(18,2), "1.235" does not). A text in exponent form is
// judged by its value; NULL for a text that is no number.
std::string decimal_text_fits_sql(std::string_view text, DecimalDigits digits);
// A declared decimal column's value from its text (an expression): NULL for NULL or a blank
// text, else the DECIMAL(p,s) of the number. A text that is no number, or one that type would
// round or cannot hold, fails the read: "{origin}column {name}: the value '{text}' ..." saying
// what to declare instead. With `lenient` such a text gives NULL instead.
std::string decimal_from_text_sql(std::string_view text, const Column& column, std::string_view origin,
                                  bool lenient);

// The casts of one declared column that is not read as text.
struct TypedColumnCast {
  std::string condition;  // true for a row whose raw text is present, not empty, and does not convert
  std::string select;     // the converted value under the column's own name
  std::string cast;       // the conversion expression alone
};

// Arguments of read_csv_auto, the quoted path first. "readOptions" pairs go into the SQL
// unescaped, so a pair that csv_read_option_error refuses is left out here; the node compiler
// reports it before any SQL is built.
std::vector<std::string> csv_core_options(const Json& props);
// The core options (delimiter forced to a tab for TSV) and an entry reading every declared
// column as VARCHAR: "types" for a file with a header line, which names the columns; for one
// without ("hasHeader" false), "columns" with auto_detect=false, which names them in order.
std::vector<std::string> csv_read_options(const Json& props, const std::vector<Column>& columns,
                                          bool tsv);
// The declared columns, each date column without a format of its own given the node's
// "dateFormat" and each timestamp column the node's "timestampFormat", as the plain read
// applies them, so that the typed read and its reject rows convert what the plain read does.
std::vector<Column> columns_with_node_formats(const Json& props, std::vector<Column> columns);
// The first "readOptions" pair that cannot be written into SQL safely, as an error text: the
// trimmed key must be a plain identifier and the trimmed value a number, true/false, a complete
// single-quoted literal, or other text (written as a quoted literal); a structured value or an
// unclosed quote is refused. None when every pair is acceptable.
std::optional<std::string> csv_read_option_error(const Json& props);
// The refusal text for an encoding DuckDB accepts and then misreads (BIG5); none otherwise.
std::optional<std::string> csv_encoding_refusal(const Json& props);
// None when the column reads as VARCHAR.
std::optional<TypedColumnCast> typed_column_cast(const Column& column);
// SELECT of the rows a typed read drops, as raw text; none without a declared column that
// needs a cast.
std::optional<std::string> build_csv_reject_sql(const Json& props,
                                                const std::vector<Column>& columns, bool tsv);

}  // namespace sorbel
