/*
 * Carries rows from DuckDB to row-by-row code and back while keeping types and digits. Reading
 * yields the column types beside the rows; landing takes those types with the returned rows and
 * picks a type for each output column. It tries the input column's type first, by checks on the
 * digits of a number's text, then infers a number type, and otherwise leaves the column to DuckDB.
 * Typed values are staged as marked texts in a side table and cast into the output afterwards. The
 * side table is named after the output, so two landings into one output must not overlap.
 */
#include "engine/code/code_rows_landing.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "engine/base/json/exact_number.h"
#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/exec/spill/spill.h"

namespace sorbel {

namespace {

using u128 = unsigned __int128;

bool digit(char c) { return c >= '0' && c <= '9'; }

// The JSON number grammar, nothing around it.
bool number_grammar(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size()) return false;
  // A leading zero must stand alone: for "01" the scan stops at index 1, short of the end, and the
  // final comparison gives false, while "-0" and "0.5" pass.
  if (s[i] == '0') {
    ++i;
  } else if (digit(s[i])) {
    while (i < s.size() && digit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (i >= s.size() || !digit(s[i])) return false;
    while (i < s.size() && digit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= s.size() || !digit(s[i])) return false;
    while (i < s.size() && digit(s[i])) ++i;
  }
  return i == s.size();
}

// A number text's digits: how many stand before and after the point once the exponent is
// applied, leading and trailing zeros left out.
struct Digits {
  bool negative = false;
  std::int64_t whole = 0;     // digits before the point
  std::int64_t fraction = 0;  // digits after it, the last one not zero
  std::string integer;        // the whole number's digits when fraction is 0 ("0" for zero)
};

// Gathers the digits into one string with a point position, moves the point by the exponent, then
// strips zeros at both ends. "1.50e1" starts as "150" with the point at 1, moves to 2 and ends as
// "15": whole 2, fraction 0, integer "15". "0.05" ends as "5" with the point at -1: whole 0,
// fraction 2. The grammar check comes first, so the scans below need no validation of their own.
std::optional<Digits> digits_of(std::string_view text) {
  if (!number_grammar(text)) return std::nullopt;
  Digits out;
  std::size_t i = 0;
  if (text[0] == '-') {
    out.negative = true;
    i = 1;
  }
  std::string mantissa;
  std::int64_t point = 0;
  for (; i < text.size() && digit(text[i]); ++i) mantissa.push_back(text[i]);
  point = static_cast<std::int64_t>(mantissa.size());
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && digit(text[i]); ++i) mantissa.push_back(text[i]);
  }
  if (i < text.size()) {  // exponent
    ++i;
    bool neg = false;
    if (text[i] == '+' || text[i] == '-') neg = text[i++] == '-';
    std::int64_t e = 0;
    for (; i < text.size(); ++i) {
      // Further digits are dropped once e reaches 100000, which caps it at 999999, so an exponent
      // of any length cannot overflow.
      if (e < 100000) e = e * 10 + (text[i] - '0');
    }
    point += neg ? -e : e;
  }
  std::size_t lead = 0;
  while (lead < mantissa.size() && mantissa[lead] == '0') ++lead;
  mantissa.erase(0, lead);
  // Each leading zero removed shifts the point left by one; the trailing zeros removed next lie
  // after the kept digits and leave it where it is.
  point -= static_cast<std::int64_t>(lead);
  while (!mantissa.empty() && mantissa.back() == '0') mantissa.pop_back();
  // Zero in any spelling, such as "0.00" or "-0e5", has no digits left here; whole and fraction
  // stay 0 and the sign is kept.
  if (mantissa.empty()) {
    out.integer = "0";
    return out;
  }
  const auto size = static_cast<std::int64_t>(mantissa.size());
  out.whole = point > 0 ? point : 0;
  out.fraction = size > point ? size - point : 0;
  // With fraction 0 the point is at or past the last digit, so the count of zeros to append is not
  // negative. The bound of 400 keeps a short text with a large exponent from building a huge
  // string; `integer` then stays empty.
  if (out.fraction == 0 && point <= 400) out.integer = mantissa + std::string(static_cast<std::size_t>(point - size), '0');
  return out;
}

// The text of a number value of any form; nothing for a non-finite double and for anything else.
std::optional<std::string> number_text(const Json& value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return std::nullopt;
  return json_number_text(value);
}

std::string non_finite_text(double d) {
  if (std::isnan(d)) return "NaN";
  return d < 0 ? "-Infinity" : "Infinity";
}

bool is_non_finite(const Json& value) {
  return value.is_number_float() && !std::isfinite(value.get<double>());
}

// A whole number's digits as an unsigned 128-bit value; nothing past 2^128 - 1.
std::optional<u128> to_u128(const std::string& digits) {
  // 2^128 - 1 has 39 digits, so anything longer is out at once. This relies on digits_of having
  // removed leading zeros.
  if (digits.size() > 39) return std::nullopt;
  u128 n = 0;
  const u128 max = ~u128{0};
  for (char c : digits) {
    const auto d = static_cast<unsigned>(c - '0');
    // Tested before multiplying: n * 10 + d stays within max exactly when n <= (max - d) / 10, so
    // the arithmetic never wraps.
    if (n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

struct IntRange {
  std::string_view name;
  bool is_signed;
  int bits;
};

// Matched by the whole upper-case name, so "INTEGER[]" finds nothing here and goes on to the
// nested types.
constexpr IntRange kIntRanges[] = {
    {"TINYINT", true, 8},     {"SMALLINT", true, 16},    {"INTEGER", true, 32},   {"BIGINT", true, 64},
    {"HUGEINT", true, 128},   {"UTINYINT", false, 8},    {"USMALLINT", false, 16}, {"UINTEGER", false, 32},
    {"UBIGINT", false, 64},   {"UHUGEINT", false, 128},  {"INT", true, 32},        {"INT1", true, 8},
    {"INT2", true, 16},       {"INT4", true, 32},        {"INT8", true, 64},
};

std::optional<IntRange> int_range_of(std::string_view upper) {
  for (const IntRange& r : kIntRanges)
    if (upper == r.name) return r;
  return std::nullopt;
}

bool integer_in_range(const Digits& d, const IntRange& r) {
  // An empty `integer` has to be refused before the conversion, because to_u128 reads an empty
  // text as 0.
  if (d.fraction != 0 || d.integer.empty()) return false;
  auto n = to_u128(d.integer);
  if (!n) return false;
  if (!r.is_signed) {
    if (d.negative && *n != 0) return false;
    // Shifting a 128-bit value by 128 is undefined, so UHUGEINT skips the comparison; to_u128 has
    // already bounded the value.
    return r.bits == 128 || *n < (u128{1} << r.bits);
  }
  const u128 limit = u128{1} << (r.bits - 1);  // |min|; max is limit - 1
  // For TINYINT the limit is 128, so -128 passes and 128 does not.
  return d.negative ? *n <= limit : *n < limit;
}

struct DecimalType {
  int precision = 18;
  int scale = 3;
};

std::optional<DecimalType> decimal_of(std::string_view upper) {
  if (!upper.starts_with("DECIMAL") && !upper.starts_with("NUMERIC")) return std::nullopt;
  std::string_view rest = trim_view(upper.substr(7));
  DecimalType t;
  // A bare DECIMAL keeps the defaults, which are DuckDB's own DECIMAL(18,3).
  if (rest.empty()) return t;
  // "DECIMAL(10,2)[]" starts like a decimal but does not end in ')', so it leaves here and can
  // still be judged as a list.
  if (!rest.starts_with('(') || !rest.ends_with(')')) return std::nullopt;
  rest = rest.substr(1, rest.size() - 2);
  const auto comma = rest.find(',');
  std::string_view p = trim_view(rest.substr(0, comma));
  // A precision alone means scale 0, not the default 3: DECIMAL(10) holds whole numbers.
  std::string_view s = comma == std::string_view::npos ? std::string_view("0") : trim_view(rest.substr(comma + 1));
  int pv = 0, sv = 0;
  for (char c : p) {
    if (!digit(c)) return std::nullopt;
    pv = pv * 10 + (c - '0');
  }
  for (char c : s) {
    if (!digit(c)) return std::nullopt;
    sv = sv * 10 + (c - '0');
  }
  t.precision = pv;
  t.scale = sv;
  return t;
}

// Whether `d` is what the shortest text of a FLOAT reads as: DuckDB prints a FLOAT's own digits
// (0.1), which a double reads as another value than the float holds.
bool float_text_reads_as(double d) {
  // Goes from double to float to shortest text and back to double. 0.1 returns as 0.1 and passes;
  // 0.10000000149011612, the same float widened, also prints as "0.1" and so fails.
  const auto f = static_cast<float>(d);
  if (!std::isfinite(f)) return false;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f);
  double back = 0;
  std::from_chars(buf, res.ptr, back);
  return back == d;
}

bool is_double_type(std::string_view upper) {
  return upper == "DOUBLE" || upper == "FLOAT8";
}
bool is_float_type(std::string_view upper) {
  return upper == "FLOAT" || upper == "REAL" || upper == "FLOAT4";
}
bool is_nested_type(std::string_view upper) {
  // The closing bracket covers lists such as INTEGER[] and fixed-size arrays such as INTEGER[3].
  return upper.ends_with("]") || upper.starts_with("STRUCT") || upper.starts_with("MAP") ||
         upper.starts_with("UNION");
}
bool is_text_type(std::string_view upper) {
  return upper == "VARCHAR" || upper.starts_with("VARCHAR(") || upper == "TEXT" || upper == "STRING";
}

// The value's text as a number: numbers of every form, and for a decimal the text of one.
std::optional<std::string> numeric_text(const Json& value, bool texts_too) {
  if (auto t = number_text(value)) return t;
  if (texts_too && value.is_string() && number_grammar(value.get_ref<const std::string&>()))
    return value.get<std::string>();
  return std::nullopt;
}

// Nested values staged for a LIST, STRUCT or MAP cast: DuckDB reads a JSON number into a
// DECIMAL through a double, and a number's text into it exactly, so every number but a 64-bit
// integer goes as its text (NaN and the infinities as DuckDB's words).
Json nested_for_cast(const Json& value) {
  if (is_exact_json_number(value)) return std::string(exact_json_number_text(value));
  if (value.is_number_float()) {
    const double d = value.get<double>();
    return std::isfinite(d) ? format_double_shortest(d) : non_finite_text(d);
  }
  if (value.is_array() || value.is_object()) {
    Json out = value.is_array() ? Json::array() : Json::object();
    if (value.is_array()) {
      for (const Json& item : value) out.push_back(nested_for_cast(item));
    } else {
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = nested_for_cast(it.value());
    }
    return out;
  }
  return value;
}

// The text a typed column's value is staged as, behind a '~' that keeps DuckDB's reader from
// taking it for a date or a number.
std::string staged_text(const Json& value, std::string_view upper) {
  std::string out = "~";
  // A string is staged bare even for a JSON column, where it is itself the JSON text; quoting it
  // again would turn a document into a string.
  if (value.is_string()) {
    out += value.get_ref<const std::string&>();
  } else if (value.is_boolean()) {
    out += value.get<bool>() ? "true" : "false";
  } else if (is_non_finite(value)) {
    out += non_finite_text(value.get<double>());
  } else if (auto t = number_text(value)) {
    out += *t;
  } else if (upper == "JSON") {
    // Numbers inside a JSON column must stay JSON numbers, so this branch does not pass through
    // nested_for_cast, which turns some of them into texts.
    out += json_to_compact(value);
  } else {
    out += json_to_compact(nested_for_cast(value));
  }
  return out;
}

// The narrowest type for a column of numbers that fits no input column: nothing when a value is
// not a number. `row` gets the row of a value no type holds.
struct InferredNumbers {
  std::optional<std::string> type;
  std::optional<std::size_t> unheld_row;
  std::string unheld_text;
};

// One pass gathers the largest magnitude, the widest whole and fraction parts and which families
// are still possible; the type is then chosen in the order integer, DOUBLE, DECIMAL. Nulls and
// missing values are skipped, and a column with nothing else gets no type.
InferredNumbers infer_number_type(const std::vector<const Json*>& values) {
  InferredNumbers out;
  bool any = false, all_int = true, all_double = true, any_negative = false;
  u128 max_magnitude = 0;
  bool beyond_u128 = false;
  std::int64_t whole = 0, fraction = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Json* v = values[i];
    if (!v || v->is_null()) continue;
    if (!is_json_number(*v)) return out;
    any = true;
    if (is_non_finite(*v)) {
      // NaN and the infinities rule out the integer types but leave all_double alone, so 1 beside
      // NaN gives DOUBLE.
      all_int = false;
      continue;
    }
    if (is_exact_json_number(*v)) all_double = false;
    const auto d = digits_of(*number_text(*v));
    if (!d) return out;
    if (!v->is_number_float() && !is_exact_json_number(*v)) {
      // A 64-bit integer is a double's value only within 2^53.
      const auto n = to_u128(d->integer);
      if (!n || *n > (u128{1} << 53)) all_double = false;
    }
    // A double counts as a non-integer even when its value is whole, so 1 beside the double 2.0
    // gives DOUBLE, not BIGINT.
    if (d->fraction != 0 || v->is_number_float()) all_int = false;
    whole = std::max(whole, d->whole);
    fraction = std::max(fraction, d->fraction);
    if (d->fraction == 0 && !d->integer.empty()) {
      if (auto n = to_u128(d->integer)) {
        if (*n > max_magnitude) max_magnitude = *n;
      } else {
        beyond_u128 = true;
      }
      any_negative = any_negative || (d->negative && d->integer != "0");
    }
    // The widths are running maxima over the column, so the row noted is the first at which the
    // combined need passes 38 digits. A value with 30 whole digits followed by one with 10
    // decimals marks the second row, though each would fit alone.
    if (whole + fraction > 38 && !out.unheld_row) {
      out.unheld_row = i;
      out.unheld_text = *number_text(*v);
    }
  }
  if (!any) return out;
  if (all_int && !beyond_u128) {
    const u128 i63 = u128{1} << 63, i127 = u128{1} << 127;
    // The unsigned types come up only without negatives: a largest value of 2^63 gives UBIGINT,
    // but HUGEINT with -1 beside it.
    if (any_negative) {
      if (max_magnitude < i63) out.type = "BIGINT";
      else if (max_magnitude < i127) out.type = "HUGEINT";
    } else {
      if (max_magnitude < i63) out.type = "BIGINT";
      else if (max_magnitude < (u128{1} << 64)) out.type = "UBIGINT";
      else if (max_magnitude < i127) out.type = "HUGEINT";
      else out.type = "UHUGEINT";
    }
    if (out.type) {
      // The mark is about DECIMAL's 38 digits only. 2^128 - 1 has 39 digits and sets it, yet
      // UHUGEINT holds the value.
      out.unheld_row.reset();
      return out;
    }
  }
  if (all_double) {
    out.type = "DOUBLE";
    // Likewise a double such as 1e300 counts 301 whole digits and sets the mark, which means
    // nothing for a DOUBLE column.
    out.unheld_row.reset();
    return out;
  }
  if (out.unheld_row) return out;
  // 9007199254740993 (2^53 + 1) beside 0.5 needs 16 whole digits and 1 decimal, giving
  // DECIMAL(17,1). Zero counts as no digits, so the precision is raised to at least 1.
  out.type = fmt::format("DECIMAL({},{})", std::max<std::int64_t>(whole + fraction, 1), fraction);
  return out;
}

std::string landing_table_name(std::string_view output) { return fmt::format("{}__code_landing", output); }

}  // namespace

bool is_number_text(std::string_view text) { return number_grammar(text); }

void revive_marked_numbers(Json& value, std::string_view marker) {
  if (value.is_array() || value.is_object()) {
    for (Json& item : value) revive_marked_numbers(item, marker);
    return;
  }
  if (!value.is_string()) return;
  const std::string& text = value.get_ref<const std::string&>();
  if (!text.starts_with(marker)) return;
  const std::string_view rest = std::string_view(text).substr(marker.size());
  if (rest == "NaN") {
    value = std::numeric_limits<double>::quiet_NaN();
  } else if (rest == "Infinity") {
    value = std::numeric_limits<double>::infinity();
  } else if (rest == "-Infinity") {
    value = -std::numeric_limits<double>::infinity();
  } else if (number_grammar(rest)) {
    const bool integer = rest.find_first_of(".eE") == std::string_view::npos;
    // `rest` points into the string held by `value`, so the new number is built in full before the
    // assignment replaces that string.
    value = integer ? json_number_value(rest) : exact_json_number(rest);
  }
}

bool code_value_fits_type(const Json& value, std::string_view type) {
  if (value.is_null()) return true;
  const std::string upper = ascii_upper(trim_view(type));
  if (auto r = int_range_of(upper)) {
    // A double never fits an integer column, even a whole one: 2.0 in an INTEGER column sends the
    // whole column to inference.
    if (value.is_number_float()) return false;
    auto t = number_text(value);
    if (!t) return false;
    auto d = digits_of(*t);
    return d && integer_in_range(*d, *r);
  }
  if (auto dec = decimal_of(upper)) {
    auto t = numeric_text(value, true);
    if (!t) return false;
    auto d = digits_of(*t);
    // Whole and fraction digits are bounded separately: DECIMAL(5,2) takes 123.45 but not 1234.5,
    // which has five digits but four before the point.
    return d && d->fraction <= dec->scale && d->whole <= dec->precision - dec->scale;
  }
  if (is_double_type(upper) || is_float_type(upper)) {
    if (value.is_number_float()) {
      const double d = value.get<double>();
      return is_double_type(upper) || !std::isfinite(d) || float_text_reads_as(d);
    }
    if (is_exact_json_number(value) || !value.is_number()) return false;
    auto d = digits_of(*number_text(value));
    auto n = d ? to_u128(d->integer) : std::nullopt;
    // Up to 2^53 for a double and 2^24 for a float every integer is held exactly; 16777217 is the
    // first that a FLOAT cannot hold.
    return n && *n <= (u128{1} << (is_double_type(upper) ? 53 : 24));
  }
  if (upper == "BOOLEAN" || upper == "BOOL") return value.is_boolean();
  if (is_text_type(upper)) return value.is_string();
  if (upper == "JSON") return value.is_string() || value.is_array() || value.is_object();
  if (is_nested_type(upper)) return value.is_array() || value.is_object();
  return value.is_string();  // dates, times, intervals, blobs, UUIDs, enums, bits: DuckDB's text
}

Result<std::optional<CodeInputRows>> read_typed_rows_or_land_empty(const EngineContext& ctx,
                                                                   const std::string& database,
                                                                   std::string_view input, std::string_view output) {
  if (ctx.cancelled()) return cancelled_error();
  const std::string q = quote_ident(input);
  TRY_ASSIGN(std::string printed,
             run_duckdb_cli(ctx, database, fmt::format("DESCRIBE SELECT * FROM {0};\nSELECT * FROM {0};", q), true));
  DuckdbJsonArrays parsed = parse_duckdb_json(printed);
  if (parsed.error) return std::unexpected(duckdb_json_error(*parsed.error));
  CodeInputRows out;
  // The arrays are told apart by position alone: DESCRIBE's comes first and the rows second, so
  // the two statements must keep their order. A missing second array counts as no rows.
  if (!parsed.arrays.empty()) {
    for (const JsonValue& row : parsed.arrays.front()) {
      const Json& r = row.get();
      out.columns.push_back({r.value("column_name", std::string()), r.value("column_type", std::string())});
    }
  }
  if (parsed.arrays.size() > 1) out.rows = std::move(parsed.arrays[1]);
  if (!out.rows.empty()) return out;
  TRY(create_empty_table_like(ctx.duckdb_bin, database, output, input, ctx.cancel.get()));
  return std::nullopt;
}

Result<std::vector<CodeLandingColumn>> code_landing_columns(std::string_view step,
                                                            const std::vector<CodeColumn>& input,
                                                            const std::vector<JsonValue>& rows) {
  std::vector<std::string> names;
  // Maps a name to its place in `names`; emplace succeeds only on the first sighting, which
  // removes duplicates and keeps the order of appearance.
  std::map<std::string, std::size_t, std::less<>> index;
  for (const JsonValue& row : rows) {
    if (!row->is_object()) continue;
    for (auto it = row->begin(); it != row->end(); ++it) {
      if (index.emplace(it.key(), names.size()).second) names.push_back(it.key());
    }
  }
  std::vector<CodeLandingColumn> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    std::vector<const Json*> values;
    values.reserve(rows.size());
    for (const JsonValue& row : rows) {
      auto it = row->find(name);
      // The pointers refer into `rows`, and a null pointer stands for a row without this key. Both
      // later checks treat it like a JSON null.
      values.push_back(it == row->end() ? nullptr : &*it);
    }
    CodeLandingColumn c{name, "", false};
    const CodeColumn* was = nullptr;
    for (const CodeColumn& ic : input)
      if (ic.name == name) was = &ic;
    if (was) {
      // A single misfit gives up the input type for the whole column: 1 and 3000000000 in an
      // INTEGER column become BIGINT by inference. A column with only nulls keeps its input type.
      bool fits = true;
      for (const Json* v : values)
        if (v && !code_value_fits_type(*v, was->type)) {
          fits = false;
          break;
        }
      if (fits) {
        const std::string upper = ascii_upper(trim_view(was->type));
        c.type = was->type;
        // For the types excluded here the value check has already decided. What remains, such as
        // dates, JSON and nested types, was checked only by kind, so DuckDB must try the texts.
        c.checked = !int_range_of(upper) && !decimal_of(upper) && !is_double_type(upper) && !is_float_type(upper) &&
                    upper != "BOOLEAN" && upper != "BOOL" && !is_text_type(upper);
        out.push_back(std::move(c));
        continue;
      }
    }
    InferredNumbers inferred = infer_number_type(values);
    if (inferred.unheld_row) {
      return query_error(fmt::format(
          "{}: column \"{}\" holds {} in row {}, which no column type holds with every digit; return it as a "
          "text or round it in the code",
          step, name, inferred.unheld_text, *inferred.unheld_row + 1));
    }
    if (inferred.type) c.type = *inferred.type;
    out.push_back(std::move(c));
  }
  return out;
}

Result<void> land_code_rows(const EngineContext& ctx, const std::string& database, std::string_view output,
                            std::string_view step, const std::vector<CodeColumn>& input,
                            const std::vector<JsonValue>& rows) {
  TRY_ASSIGN(std::vector<CodeLandingColumn> columns, code_landing_columns(step, input, rows));
  // Holds pointers into `columns`, which must therefore not change until the end of the function.
  std::vector<const CodeLandingColumn*> typed;
  for (const CodeLandingColumn& c : columns)
    if (!c.type.empty()) typed.push_back(&c);
  // With no typed column there is nothing to cast, so the rows go straight to the output without a
  // side table.
  if (typed.empty()) return spill_rows_to_table(ctx.duckdb_bin, database, output, rows, std::nullopt, ctx.cancel.get());

  // Typed columns are staged as texts and cast from them in a second statement.
  std::vector<JsonValue> staged;
  staged.reserve(rows.size());
  for (const JsonValue& row : rows) {
    Json copy = row.get();
    if (copy.is_object()) {
      for (const CodeLandingColumn* c : typed) {
        auto it = copy.find(c->name);
        // Nulls stay unstaged so that they land as NULL; a marked text in their place would be a
        // value.
        if (it == copy.end() || it->is_null()) continue;
        *it = staged_text(*it, ascii_upper(trim_view(c->type)));
      }
    }
    staged.emplace_back(std::move(copy));
  }
  const std::string landing = landing_table_name(output);
  TRY(spill_rows_to_table(ctx.duckdb_bin, database, landing, staged, std::nullopt, ctx.cancel.get()));
  staged.clear();

  const std::string ql = quote_ident(landing);
  auto text_of = [](const CodeLandingColumn& c) {
    // SQL's substr counts from 1, so starting at 2 drops the '~' that staged_text put in front.
    return fmt::format("substr(CAST({} AS VARCHAR), 2)", quote_ident(c.name));
  };
  auto cast_of = [&](const CodeLandingColumn& c) {
    const std::string upper = ascii_upper(trim_view(c.type));
    // The staged text of a list or struct is JSON, so it is parsed as JSON first and then cast to
    // the nested type.
    if (is_nested_type(upper)) return fmt::format("CAST(CAST({} AS JSON) AS {})", text_of(c), c.type);
    return fmt::format("CAST({} AS {})", text_of(c), c.type);
  };
  // The columns whose texts DuckDB must read: a text that does not read as the type lands the
  // column as text.
  std::vector<bool> as_text(typed.size(), false);
  std::vector<std::string> checks;
  for (std::size_t i = 0; i < typed.size(); ++i) {
    if (!typed[i]->checked) continue;
    const std::string upper = ascii_upper(trim_view(typed[i]->type));
    const std::string attempt = is_nested_type(upper)
                                    ? fmt::format("TRY_CAST(TRY_CAST({} AS JSON) AS {})", text_of(*typed[i]), typed[i]->type)
                                    : fmt::format("TRY_CAST({} AS {})", text_of(*typed[i]), typed[i]->type);
    // Counts the texts that are present but fail to read as the type, since TRY_CAST gives NULL on
    // failure. The alias carries the index in `typed`: if only the second typed column is checked,
    // the result has just "c1".
    checks.push_back(fmt::format("count(*) FILTER (WHERE {} IS NOT NULL AND {} IS NULL) AS \"c{}\"",
                                 quote_ident(typed[i]->name), attempt, i));
  }
  if (!checks.empty()) {
    auto counted = duckdb_query_json_rows(ctx, database, fmt::format("SELECT {} FROM {};", fmt::join(checks, ", "), ql));
    if (!counted) {
      (void)run_duckdb_cli(ctx, database, fmt::format("DROP TABLE IF EXISTS {};", ql), false);
      return std::unexpected(counted.error());
    }
    // Mixing a temporary with an element makes this a copy, whose life the reference extends.
    const Json& first = counted->empty() ? Json() : counted->front().get();
    for (std::size_t i = 0; i < typed.size(); ++i) {
      if (!typed[i]->checked) continue;
      auto it = first.is_object() ? first.find(fmt::format("c{}", i)) : first.end();
      // Only an integer count of exactly 0 keeps the type; a missing or odd result falls back to
      // text, so the plain CAST below is not risked.
      as_text[i] = !(it != first.end() && it->is_number_integer() && it->get<std::int64_t>() == 0);
    }
  }
  std::vector<std::string> replaced;
  for (std::size_t i = 0; i < typed.size(); ++i) {
    replaced.push_back(fmt::format("{} AS {}", as_text[i] ? text_of(*typed[i]) : cast_of(*typed[i]),
                                   quote_ident(typed[i]->name)));
  }
  // REPLACE swaps only the typed columns and leaves the others, and the column order, as the spill
  // made them. The side table is dropped in the same run, after the output exists.
  auto landed = run_duckdb_cli(ctx, database,
                               fmt::format("CREATE OR REPLACE TABLE {} AS SELECT * REPLACE ({}) FROM {};\n"
                                           "DROP TABLE {};",
                                           quote_ident(output), fmt::join(replaced, ", "), ql, ql),
                               false);
  // The cleanup's own result is ignored so that the caller gets the error of the landing itself.
  if (!landed) {
    (void)run_duckdb_cli(ctx, database, fmt::format("DROP TABLE IF EXISTS {};", ql), false);
    return std::unexpected(landed.error());
  }
  return {};
}

}  // namespace sorbel
