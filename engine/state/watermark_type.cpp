#include "engine/state/watermark_type.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "engine/base/text.h"
#include "engine/base/utf8.h"

namespace sorbel {

namespace {

// The names DuckDB's typeof() gives the ordered scalar types, which are the types a column
// compared with ">" against a saved mark can have.
constexpr std::string_view kWatermarkTypes[] = {
    "BIGINT",    "BIGNUM",   "BLOB",         "BOOLEAN",      "DATE",
    "DECIMAL(p,s)",          "DOUBLE",       "FLOAT",        "HUGEINT",
    "INTEGER",   "INTERVAL", "SMALLINT",     "TIME",         "TIME WITH TIME ZONE",
    "TIME_NS",   "TIMESTAMP",                "TIMESTAMP WITH TIME ZONE",
    "TIMESTAMP_MS",          "TIMESTAMP_NS", "TIMESTAMP_S",  "TINYINT",
    "UBIGINT",   "UHUGEINT", "UINTEGER",     "USMALLINT",    "UTINYINT",
    "UUID",      "VARCHAR",
};

struct TypeAlias {
  std::string_view alias, name;
};

// DuckDB's own aliases of those types, so a hand-set type may be written as DuckDB reads it.
constexpr TypeAlias kWatermarkTypeAliases[] = {
    {"INT8", "BIGINT"},      {"LONG", "BIGINT"},         {"BYTEA", "BLOB"},
    {"BINARY", "BLOB"},      {"VARBINARY", "BLOB"},      {"BOOL", "BOOLEAN"},
    {"LOGICAL", "BOOLEAN"},  {"FLOAT8", "DOUBLE"},       {"FLOAT4", "FLOAT"},
    {"REAL", "FLOAT"},       {"INT4", "INTEGER"},        {"INT", "INTEGER"},
    {"SIGNED", "INTEGER"},   {"INT2", "SMALLINT"},       {"SHORT", "SMALLINT"},
    {"TIMETZ", "TIME WITH TIME ZONE"},                   {"DATETIME", "TIMESTAMP"},
    {"TIMESTAMPTZ", "TIMESTAMP WITH TIME ZONE"},         {"INT1", "TINYINT"},
    {"CHAR", "VARCHAR"},     {"BPCHAR", "VARCHAR"},      {"TEXT", "VARCHAR"},
    {"STRING", "VARCHAR"},   {"VARINT", "BIGNUM"},       {"TIMESTAMP_US", "TIMESTAMP"},
};

// Upper case, blanks around the text dropped and every run of blanks inside it made one space.
std::string folded_type_text(std::string_view type) {
  std::string out;
  bool blank = false;
  for (char c : trim_view(type)) {
    if (is_ascii_space(c)) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(ascii_upper(c));
  }
  return out;
}

std::optional<std::uint64_t> decimal_part(std::string_view text) {
  return parse_unsigned_decimal(trim_view(text), 1000);
}

// "DECIMAL", "NUMERIC", either with "(p)" or "(p,s)": the DuckDB name, none for anything else.
std::optional<std::string> decimal_type(std::string_view folded) {
  std::string_view rest;
  if (folded.starts_with("DECIMAL")) rest = folded.substr(7);
  else if (folded.starts_with("NUMERIC")) rest = folded.substr(7);
  else return std::nullopt;
  rest = trim_view(rest);
  // DuckDB's DECIMAL without a width.
  if (rest.empty()) return std::string("DECIMAL(18,3)");
  if (!rest.starts_with('(') || !rest.ends_with(')')) return std::nullopt;
  rest = rest.substr(1, rest.size() - 2);
  std::string_view width = rest, places = "0";
  if (auto comma = rest.find(','); comma != std::string_view::npos) {
    width = rest.substr(0, comma);
    places = rest.substr(comma + 1);
  }
  auto precision = decimal_part(width);
  auto scale = decimal_part(places);
  if (!precision || !scale || *precision < 1 || *precision > 38 || *scale > *precision) return std::nullopt;
  return fmt::format("DECIMAL({},{})", *precision, *scale);
}

}  // namespace

std::string watermark_type_choices() {
  std::string out;
  for (std::string_view name : kWatermarkTypes) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

Result<std::string> checked_watermark_type(std::string_view type) {
  const std::string folded = folded_type_text(type);
  for (std::string_view name : kWatermarkTypes)
    if (folded == name && name != "DECIMAL(p,s)") return std::string(name);
  for (const TypeAlias& a : kWatermarkTypeAliases)
    if (folded == a.alias) return std::string(a.name);
  if (auto decimal = decimal_type(folded)) return *decimal;
  return config_error(fmt::format("{} is not a DuckDB type a watermark can hold; expected one of: {}",
                                  debug_quoted(utf8_prefix(type, 100)), watermark_type_choices()));
}

}  // namespace sorbel
