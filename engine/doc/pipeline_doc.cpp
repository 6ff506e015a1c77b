#include "engine/doc/pipeline_doc.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/base/text.h"
#include "engine/base/utf8.h"

namespace sorbel {

std::string node_display_name(std::string_view label, std::string_view component, std::string_view id) {
  if (label.empty()) return fmt::format("{} ({})", id, component.empty() ? "no component" : component);
  return fmt::format("{} ({} / {})", label, component, id);
}

std::string node_display_name(const PipelineNode& node) {
  return node_display_name(node.data.label, node.data.componentId.value_or(""), node.id);
}


namespace {

// Names in the order of the enumerators; the JSON form of each value.
constexpr std::array<const char*, 13> kColumnTypeNames = {
    "string", "int32", "int64", "float32", "float64", "bool", "date",
    "timestamp", "time", "decimal", "json", "binary", "geometry"};
// The enumerators' own names, in the same order.
constexpr std::array<const char*, 13> kColumnTypeVariantNames = {
    "String", "Int32", "Int64", "Float32", "Float64", "Bool", "Date",
    "Timestamp", "Time", "Decimal", "Json", "Binary", "Geometry"};
constexpr std::array<const char*, 7> kParamTypeNames = {
    "string", "integer", "number", "boolean", "date", "datetime", "secret"};

}  // namespace

const char* column_type_name(ColumnType t) {
  return kColumnTypeNames[static_cast<std::size_t>(t)];
}

const char* column_type_variant_name(ColumnType t) {
  return kColumnTypeVariantNames[static_cast<std::size_t>(t)];
}

std::optional<ColumnType> column_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kColumnTypeNames.size(); ++i) {
    if (name == kColumnTypeNames[i]) return static_cast<ColumnType>(i);
  }
  return std::nullopt;
}

std::string column_type_text(const Column& column) {
  if (column.type == ColumnType::Decimal && column.decimal)
    return fmt::format("decimal({},{})", column.decimal->precision, column.decimal->scale);
  return column_type_name(column.type);
}

DecimalDigits decimal_digits(const Column& column) { return column.decimal.value_or(kBareDecimalDigits); }

namespace {

// Digits only, at most three of them (a larger number is out of range anyway).
std::optional<int> small_number(std::string_view s) {
  s = trim_view(s);
  if (s.empty() || s.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

std::optional<ColumnTypeText> decimal_type_from_text(std::string_view text, std::string* error) {
  std::string_view s = trim_view(text);
  const std::size_t open = s.find('(');
  if (open == std::string_view::npos || !s.ends_with(')')) return std::nullopt;
  const std::string_view word = trim_view(s.substr(0, open));
  if (!iequals_ascii(word, "decimal") && !iequals_ascii(word, "numeric")) return std::nullopt;
  const std::string_view inside = s.substr(open + 1, s.size() - open - 2);
  const std::size_t comma = inside.find(',');
  const std::optional<int> precision = small_number(inside.substr(0, comma));
  const std::optional<int> scale =
      comma == std::string_view::npos ? std::optional<int>(0) : small_number(inside.substr(comma + 1));
  auto fail = [&](std::string why) -> std::optional<ColumnTypeText> {
    if (error) *error = fmt::format("`{}`: {}", text, why);
    return std::nullopt;
  };
  if (!precision || !scale) return fail("the precision and scale must be whole numbers, as in decimal(38,2)");
  if (*precision < 1 || *precision > kMaxDecimalPrecision)
    return fail(fmt::format("the precision must be between 1 and {}", kMaxDecimalPrecision));
  if (*scale > *precision) return fail("the scale may not be larger than the precision");
  ColumnTypeText out;
  out.type = ColumnType::Decimal;
  out.decimal = DecimalDigits{static_cast<std::uint8_t>(*precision), static_cast<std::uint8_t>(*scale)};
  return out;
}

ColumnType column_type_of_duckdb_type(std::string_view type_name) {
  std::string t(type_name.substr(0, type_name.find('(')));
  for (char& c : t) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  const std::size_t first = t.find_first_not_of(" \t\r\n");
  const std::size_t last = t.find_last_not_of(" \t\r\n");
  const std::string_view k = first == std::string::npos ? std::string_view() : std::string_view(t).substr(first, last - first + 1);
  auto in = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), k) != names.end();
  };
  if (in({"BOOLEAN", "BOOL"})) return ColumnType::Bool;
  if (in({"TINYINT", "SMALLINT", "INTEGER", "INT", "INT4", "INT2", "UTINYINT", "USMALLINT", "UINTEGER"}))
    return ColumnType::Int32;
  if (in({"BIGINT", "INT8"})) return ColumnType::Int64;
  if (in({"REAL", "FLOAT", "FLOAT4"})) return ColumnType::Float32;
  if (in({"DOUBLE", "FLOAT8"})) return ColumnType::Float64;
  if (in({"DECIMAL", "NUMERIC", "HUGEINT", "UHUGEINT", "UBIGINT"})) return ColumnType::Decimal;
  if (k == "DATE") return ColumnType::Date;
  if (k == "TIME") return ColumnType::Time;
  if (in({"TIMESTAMP", "TIMESTAMP_S", "TIMESTAMP_MS", "TIMESTAMP_NS", "TIMESTAMP_US", "TIMESTAMPTZ",
          "TIMESTAMP WITH TIME ZONE"}))
    return ColumnType::Timestamp;
  if (in({"JSON", "MAP", "STRUCT", "LIST", "ARRAY"})) return ColumnType::Json;
  if (in({"BLOB", "VARBINARY"})) return ColumnType::Binary;
  if (k == "GEOMETRY") return ColumnType::Geometry;
  return ColumnType::String;
}

const char* param_type_name(ParamType t) {
  return kParamTypeNames[static_cast<std::size_t>(t)];
}

std::optional<ParamType> param_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kParamTypeNames.size(); ++i) {
    if (name == kParamTypeNames[i]) return static_cast<ParamType>(i);
  }
  return std::nullopt;
}

std::string format_version_refusal(std::uint64_t version) {
  return fmt::format(
      "this file is format version {} and this build reads up to {}. Upgrade Sorbel rather "
      "than running it - a newer format may carry settings this build cannot see, and ignoring "
      "them would run something other than what the file describes.",
      version, kMaxFormatVersion);
}

std::string pipeline_file_run_name(const std::filesystem::path& file) {
  std::string stem = utf8_lossy(file.stem().string());
  return stem.empty() ? std::string("pipeline") : stem;
}

}  // namespace sorbel
