#pragma once
// Numbers that keep every digit in the engine's JSON, and what becomes of the numbers JSON
// cannot hold at all.
//
// The engine's JSON holds integers of up to 64 bits as integers and other numbers as doubles.
// A number a double cannot hold (a DECIMAL(38,2) such as 12345678901234567.89, a HUGEINT, an
// integer past 64 bits, 1e400, 1e-400) is held as an exact number instead: a value that keeps
// the number's own text, written out again byte for byte. One rule decides which form a number
// text takes (json_number_value), and every reader of number texts that carries data goes
// through it: the reader of DuckDB's output (so every duckdb_query_json_rows row and every
// preview), the row texts our DuckDB program prints, and parse_json_text_exact for documents
// from outside (service answers, messages). Documents the system reads for itself (pipelines,
// settings, records) keep parse_json_text, whose numbers are integers and doubles only.
//
// The rule, for a number text of the JSON grammar:
//   - an integer (no fraction, no exponent) that fits 64 bits is that integer, unsigned when it
//     is not negative, signed otherwise; "-0" is the double -0.0;
//   - any other integer is an exact number: an integer never becomes a double, since a double
//     cannot hold most integers past 2^53 and turns the ones it can into another kind;
//   - a number with a fraction or an exponent is the double it reads as when that double's
//     shortest text (format_double_shortest) is the same decimal value ("1.50" is the double
//     1.5, "1E2" is 100.0, "0.30000000000000004" keeps all 17 digits as a double), and an exact
//     number otherwise ("12345678901234567.89", "1e400", "1e-400"); so is a double's whole
//     digits and ".0", the form DuckDB's JSON mode gives the doubles from 1e16 to 1e21, when they
//     are the double's exact value ("123456789012345683968.0" is the double 1.2345678901234568e20).
// So a double in an exact number's place would have changed the value, and a double's place
// never holds a text a double would write differently in value. The texts of DuckDB's DOUBLE
// and FLOAT values are their shortest forms and always read as doubles; DECIMAL, HUGEINT and
// UHUGEINT values read as doubles or integers only where those hold them.
//
// The form: an exact number is nlohmann's binary value of subtype kExactNumberSubtype whose
// bytes are the number's text. No other binary value comes out of any reader of the engine.
// is_number() is false for it, and nlohmann's own dump() would write it as an object of bytes:
// code that may meet row values asks is_json_number / json_number_text below, and writes JSON
// with json_to_compact or json_to_pretty (engine/base/json/text.h), which write the text as it
// is. Two exact numbers are == when their texts are the same; json_values_equal compares them
// by decimal value. The canonical JSON hash takes an exact number as a number with its text.
// (A number type of our own inside nlohmann's value was the other way; its value union holds
// only trivially destructible numbers, so it cannot own a text, and every JSON value of the
// engine would have grown by half.)
//
// Non-finite numbers: DuckDB prints NaN and the infinities as the bare tokens NaN, Infinity and
// -Infinity, which the reader of DuckDB's output takes as those doubles, so that code steps
// and checks see them as they are. JSON has no number for them: the JSON writer puts null,
// which is right for the system's own files and wrong for a peer that must get the value. Rows
// that go to a peer as JSON (the row texts of engine/exec/duckdb/row_texts.h, and
// refuse_non_finite_rows there for rows held as values) refuse such a row with
// non_finite_refusal, naming the column and the row; an answer to a person or an agent
// (previews, preview_rows_as_shown) shows it as the text DuckDB gives it, "NaN", "Infinity" or
// "-Infinity" (non_finite_as_text).
//
// Readers: parse_json_text_exact (engine/base/json/text.h) reads a document from outside with
// this rule, and parse_row_text (engine/exec/duckdb/row_texts.h) a row text read back. A value
// passed on as text keeps the exact number's text: json_to_compact, json_number_text, or
// exact_json_number_text where the caller writes the number itself (a SQL literal, an XML or
// YAML scalar). nlohmann's dump(), is_number() and get<double>() do not know the form.
//
// Pure functions, safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/error.h"

namespace sorbel {

// The binary subtype that marks an exact number.
inline constexpr std::uint64_t kExactNumberSubtype = 0x5e0a;

// The value `token` reads as by the rule above. `token` must be a number of the JSON grammar
// (an optional "-", digits without a leading zero, an optional fraction and exponent); the
// caller has checked it.
Json json_number_value(std::string_view token);

// Appends the compact JSON text of json_number_value(token): an integer that fits 64 bits as
// written ("-0" as "-0.0"), a double in its shortest form, an exact number as `token` itself.
// Readers that pass DuckDB's numbers on as text use it to write what the value itself would be
// written as. `token` as for json_number_value.
void append_json_number_as_read(std::string& out, std::string_view token);

// An exact number holding `token` (a number of the JSON grammar, checked by the caller),
// whatever the rule would make of it: for a writer that knows the number must keep its text.
Json exact_json_number(std::string_view token);

// Whether `value` is an exact number.
bool is_exact_json_number(const Json& value);
// An exact number's text; empty for any other value.
std::string_view exact_json_number_text(const Json& value);

// Whether `value` is a number of any form: an integer, a double (non-finite ones included) or an
// exact number.
bool is_json_number(const Json& value);
// The JSON text of a number of any form, as the writer writes it: integers in decimal, a finite
// double in its shortest form, an exact number's own text. Nothing for a non-finite double and
// for anything that is not a number.
std::optional<std::string> json_number_text(const Json& value);
// The double nearest to a number of any form (an exact number's text read as a double, possibly
// infinite); nothing for anything that is not a number. For code that measures or compares, not
// for code that passes a value on.
std::optional<double> json_number_as_double(const Json& value);

// Whether the two number texts (each of the JSON grammar) denote the same decimal value, the
// sign of zero included: "1.50" and "1.5", "1E2" and "100.0" do, "0.0" and "-0.0" do not.
bool same_decimal_value(std::string_view a, std::string_view b);

// Whether `value` holds a NaN or an infinite double anywhere inside it.
bool json_holds_non_finite(const Json& value);
// For a row object: the name of the first member whose value holds a NaN or an infinite double
// anywhere inside it. Nothing when there is none or `row` is not an object (whose non-finite
// values json_holds_non_finite finds).
std::optional<std::string> first_non_finite_member(const Json& row);

// The refusal of a sink whose peer would get a non-finite number: Query "the result contains a
// non-finite number (NaN or Infinity), which DuckDB prints as a bare token that is not valid
// JSON, so the rows cannot be carried to this node. Replace them upstream - for example `CASE
// WHEN isfinite(x) THEN x END` in a Select or Custom SQL node - or cast the column to VARCHAR.
// (column {column}, row {row})", `row` counted from 1 in the order the sink reads its rows.
EngineError non_finite_refusal(std::string_view column, std::uint64_t row);

// Replaces, in place and at any depth, every NaN by the text "NaN", +Infinity by "Infinity" and
// -Infinity by "-Infinity": the words DuckDB gives them, for answers that show values (a JSON
// text has no number for them, and null would read as a missing value).
void non_finite_as_text(Json& value);

}  // namespace sorbel
