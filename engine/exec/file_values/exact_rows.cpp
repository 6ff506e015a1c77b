/*
 * Reads a relation with every column except booleans turned into text by DuckDB, then decides
 * which of those number texts a 64-bit integer or a double can stand for. query_exact_rows
 * describes the relation, gives each column a kind, and builds the SELECT from those kinds, so the
 * describe step has to come first. The column types are returned beside the rows because
 * exact_number needs the type to tell a float's text from a decimal's.
 */
#include "engine/exec/file_values/exact_rows.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

ExactKind exact_kind_of(std::string_view duckdb_type) {
  const std::string type = ascii_upper(trim_view(duckdb_type));
  if (type == "BOOLEAN" || type == "BOOL") return ExactKind::Bool;
  // Tested before the numbers, since DECIMAL(10,2)[] also starts with DECIMAL but is a list.
  if (type.ends_with("]") || type.starts_with("STRUCT") || type.starts_with("MAP") || type.starts_with("UNION") ||
      type == "JSON")
    return ExactKind::Json;
  // Whole names are compared here; DECIMAL and NUMERIC carry a width and scale, so they are
  // matched by prefix below.
  for (std::string_view number : {"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT",
                                  "UINTEGER", "UBIGINT", "UHUGEINT", "FLOAT", "REAL", "DOUBLE", "INT", "INT1", "INT2",
                                  "INT4", "INT8", "FLOAT4", "FLOAT8", "VARINT", "BIGNUM"})
    if (type == number) return ExactKind::Number;
  if (type.starts_with("DECIMAL") || type.starts_with("NUMERIC")) return ExactKind::Number;
  return ExactKind::Text;
}

std::string exact_rows_select_sql(const std::vector<ExactColumn>& columns, std::string_view relation) {
  std::vector<std::string> items;
  items.reserve(columns.size());
  for (const ExactColumn& c : columns) {
    const std::string q = quote_ident(c.name);
    const bool json_column = ascii_upper(trim_view(c.type)) == "JSON";
    switch (c.kind) {
      // Selected without a cast, so the JSON row holds a real boolean rather than a string.
      case ExactKind::Bool:
        items.push_back(q);
        break;
      case ExactKind::Json:
        // A JSON column's own text: to_json would parse it again and round its numbers.
        items.push_back(json_column ? fmt::format("CAST({0} AS VARCHAR) AS {0}", q)
                                    : fmt::format("CAST(to_json({0}) AS VARCHAR) AS {0}", q));
        break;
      case ExactKind::Number:
      case ExactKind::Text:
        items.push_back(fmt::format("CAST({0} AS VARCHAR) AS {0}", q));
        break;
    }
  }
  // An empty select list is not valid SQL, so no columns means all of them.
  if (items.empty()) items.emplace_back("*");
  return fmt::format("SELECT {} FROM {}", fmt::join(items, ", "), quote_ident(relation));
}

Result<ExactRows> query_exact_rows(const EngineContext& ctx, const std::optional<std::string>& database,
                                   std::string_view relation) {
  TRY_ASSIGN(std::vector<JsonValue> described,
             duckdb_query_json_rows(ctx, database, fmt::format("DESCRIBE SELECT * FROM {}", quote_ident(relation))));
  ExactRows out;
  for (const JsonValue& row : described) {
    const Json& r = row.get();
    ExactColumn c;
    c.name = r.value("column_name", std::string());
    c.type = r.value("column_type", std::string());
    c.kind = exact_kind_of(c.type);
    out.columns.push_back(std::move(c));
  }
  // The aliases in this SELECT repeat the described names, so each row's members can be looked up
  // by the names in out.columns.
  TRY_ASSIGN(out.rows, duckdb_query_json_rows(ctx, database, exact_rows_select_sql(out.columns, relation)));
  return out;
}

NonFinite non_finite_of(std::string_view t) {
  if (iequals_ascii(t, "nan") || iequals_ascii(t, "-nan")) return NonFinite::NaN;
  if (iequals_ascii(t, "inf") || iequals_ascii(t, "infinity") || iequals_ascii(t, "+inf")) return NonFinite::PlusInfinity;
  if (iequals_ascii(t, "-inf") || iequals_ascii(t, "-infinity")) return NonFinite::MinusInfinity;
  return NonFinite::None;
}

ExactNumber exact_number(std::string_view text, std::string_view type) {
  ExactNumber out;
  // Settled before any parsing, so these texts give the same result whatever the column type.
  switch (non_finite_of(text)) {
    case NonFinite::NaN: out.real = std::numeric_limits<double>::quiet_NaN(); return out;
    case NonFinite::PlusInfinity: out.real = std::numeric_limits<double>::infinity(); return out;
    case NonFinite::MinusInfinity: out.real = -std::numeric_limits<double>::infinity(); return out;
    case NonFinite::None: break;
  }
  const char* end = text.data() + text.size();
  std::int64_t whole = 0;
  // The whole text must be consumed: "12.5" stops at the point and goes on to the double parse, as
  // does 9223372036854775808, which overflows.
  if (auto [at, ec] = std::from_chars(text.data(), end, whole); ec == std::errc() && at == end) {
    out.integer = whole;
    // Beyond 2^53 a double skips integers: 9007199254740993 would become 9007199254740992, so only
    // the integer is set.
    if (whole >= -9007199254740992 && whole <= 9007199254740992) out.real = static_cast<double>(whole);
    return out;
  }
  double number = 0;
  // Text that is empty, not a number, or outside a double's range leaves both members unset.
  if (auto [at, ec] = std::from_chars(text.data(), end, number); ec != std::errc() || at != end) return out;
  const std::string upper = ascii_upper(trim_view(type));
  if (upper == "DOUBLE" || upper == "FLOAT" || upper == "REAL" || upper == "FLOAT4" || upper == "FLOAT8") {
    out.real = number;
    return out;
  }
  std::string digits(text);
  // Only zeros of a fraction may go: "1.50" becomes "1.5" and "2.00" becomes "2". Without the
  // point test "100" would lose its zeros, and with an exponent the last zeros belong to the
  // exponent.
  if (digits.find('.') != std::string::npos && digits.find_first_of("eE") == std::string::npos) {
    while (digits.ends_with('0')) digits.pop_back();
    if (digits.ends_with('.')) digits.pop_back();
  }
  // Formatting gives the shortest text that reads back as the same double. "0.10" was cut to "0.1"
  // and matches, so real is set; "12345678901234567.89" has more digits than that text keeps, so
  // neither member is set.
  if (fmt::format("{}", number) == digits) out.real = number;
  return out;
}

}  // namespace sorbel
