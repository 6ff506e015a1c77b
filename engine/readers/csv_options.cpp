#include "engine/base/reach/stage_reach.h"
#include "engine/readers/csv_options.h"
#include "engine/readers/csv_shape.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/doc/node_props.h"
#include "engine/readers/readers_internal.h"

namespace sorbel {

using readers_detail::join;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_plain_identifier(std::string_view s) {
  if (s.empty() || is_digit(s.front())) return false;
  for (char c : s)
    if (!(is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) return false;
  return true;
}

// -12, 3.5, .5, 1e6, -2.5E-3
bool is_number_literal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

// '...' whose inner single quotes all come in pairs, so the literal cannot end early.
bool is_quoted_literal(std::string_view s) {
  if (s.size() < 2 || s.front() != '\'' || s.back() != '\'') return false;
  std::string_view inner = s.substr(1, s.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '\'') continue;
    if (i + 1 < inner.size() && inner[i + 1] == '\'') {
      ++i;
      continue;
    }
    return false;
  }
  return true;
}

// The SQL text of a readOptions value, or none when it cannot be written as one plain value:
// numbers and true/false stay bare, a complete single-quoted literal stays as written, and any
// other text becomes a quoted literal. Structured values ({...}, [...], (...)) and a quote that
// does not close are refused.
std::optional<std::string> option_value_sql(std::string_view v) {
  if (is_number_literal(v)) return std::string(v);
  std::string l = ascii_lower(v);
  if (l == "true" || l == "false") return l;
  if (v.front() == '\'') {
    if (is_quoted_literal(v)) return std::string(v);
    return std::nullopt;
  }
  if (v.front() == '{' || v.front() == '[' || v.front() == '(') return std::nullopt;
  return sql_string_literal(v);
}

// A readOptions pair that is written into the SQL: both sides trimmed and non-empty.
struct ReadOption {
  std::string key, value;
};

std::vector<ReadOption> read_option_pairs(const Json& props) {
  std::vector<ReadOption> out;
  for (const auto& [k, v] : prop_key_value_pairs(props, "readOptions")) {
    std::string_view key = trim_view(k), value = trim_view(v);
    if (key.empty() || value.empty()) continue;
    out.push_back({std::string(key), std::string(value)});
  }
  return out;
}

}  // namespace

const char* duckdb_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::String: return "VARCHAR";
    case ColumnType::Int32: return "INTEGER";
    case ColumnType::Int64: return "BIGINT";
    case ColumnType::Float32: return "FLOAT";
    case ColumnType::Float64: return "DOUBLE";
    case ColumnType::Bool: return "BOOLEAN";
    case ColumnType::Date: return "DATE";
    case ColumnType::Timestamp: return "TIMESTAMP";
    case ColumnType::Time: return "TIME";
    case ColumnType::Decimal: return "DECIMAL";
    case ColumnType::Json: return "JSON";
    case ColumnType::Binary: return "BLOB";
    case ColumnType::Geometry: return "GEOMETRY";
  }
  return "VARCHAR";
}

std::string column_duckdb_type(const Column& column) {
  if (column.type != ColumnType::Decimal) return duckdb_type_name(column.type);
  const DecimalDigits d = decimal_digits(column);
  return fmt::format("DECIMAL({},{})", d.precision, d.scale);
}

std::string decimal_text_fits_sql(std::string_view text, DecimalDigits digits) {
  // The plain form is judged digit by digit: a cast would round 1.235 to 1.24 without a word,
  // and a comparison through DOUBLE would lose the digits past its 17th.
  const std::string u = fmt::format("trim({})", text);
  return fmt::format(
      "(CASE WHEN regexp_full_match({0}, '[+-]?[0-9]*\\.?[0-9]*') AND regexp_matches({0}, '[0-9]') THEN "
      "length(ltrim(regexp_extract({0}, '^[+-]?([0-9]*)', 1), '0')) <= {1} AND "
      "length(rtrim(regexp_extract({0}, '\\.([0-9]*)$', 1), '0')) <= {2} "
      "ELSE TRY_CAST({0} AS DOUBLE) = TRY_CAST(TRY_CAST({0} AS DECIMAL({3},{2})) AS DOUBLE) END)",
      u, digits.precision - digits.scale, digits.scale, digits.precision);
}

std::string decimal_from_text_sql(std::string_view text, const Column& column, std::string_view origin,
                                  bool lenient) {
  const DecimalDigits d = decimal_digits(column);
  const std::string type = fmt::format("DECIMAL({},{})", d.precision, d.scale);
  const std::string u = fmt::format("trim({})", text);
  const std::string fits = decimal_text_fits_sql(text, d);
  if (lenient) return fmt::format("(CASE WHEN coalesce({}, false) THEN TRY_CAST({} AS {}) END)", fits, u, type);
  const std::string declared = column.decimal ? fmt::format("decimal({},{})", d.precision, d.scale)
                                              : fmt::format("a bare decimal (DECIMAL({},{}))", d.precision, d.scale);
  const std::string head = escape_sql_literal(fmt::format("{}column {}: the value '", origin, column.name));
  return fmt::format(
      "(CASE WHEN {0} IS NULL OR {1} = '' THEN NULL "
      "WHEN TRY_CAST({1} AS DOUBLE) IS NULL THEN error('{2}' || left({0}, 80) || ''' is not a number') "
      "WHEN NOT coalesce({3}, false) THEN error('{2}' || left({0}, 80) || ''' has more digits than {4} holds, which "
      "would change it; declare the column as decimal(p,s) with the digits its values need (at most 38), or as a "
      "string') "
      "ELSE CAST({1} AS {5}) END)",
      text, u, head, fits, escape_sql_literal(declared), type);
}

std::optional<std::string> csv_read_option_error(const Json& props) {
  for (const ReadOption& o : read_option_pairs(props)) {
    if (!is_plain_identifier(o.key))
      return fmt::format(
          "readOptions: '{}' is not a plain option name - use letters, digits and underscores only",
          o.key);
    if (!option_value_sql(o.value))
      return fmt::format(
          "readOptions: the value of '{}' must be a number, true, false or a text (got {})", o.key,
          o.value);
  }
  return std::nullopt;
}

std::vector<std::string> csv_core_options(const Json& props) {
  std::vector<std::string> opts;
  opts.push_back(file_literal(json_get_string(props, "path").value_or(""), ReachAccess::Read, "path"));
  opts.push_back(fmt::format("header={}", prop_bool(props, "hasHeader", true) ? "true" : "false"));
  if (auto d = json_get_string(props, "delimiter"); d && !d->empty())
    opts.push_back(fmt::format("delim='{}'", escape_sql_literal(*d)));
  else if (auto header = csv_header_delimiter(props))
    // A ragged row in DuckDB's sample would make it guess one text column per line instead.
    opts.push_back(fmt::format("delim='{}'", escape_sql_literal(*header)));
  if (auto q = json_get_string(props, "quoteChar"))
    opts.push_back(q->empty() ? std::string("quote=''") : fmt::format("quote='{}'", escape_sql_literal(*q)));
  if (auto n = json_get_string(props, "nullValue"); n && !n->empty())
    opts.push_back(fmt::format("nullstr='{}'", escape_sql_literal(*n)));
  if (auto skip = value_as_u64(find_prop(props, "skipLines")); skip && *skip != 0)
    opts.push_back(fmt::format("skip={}", *skip));
  if (auto e = json_get_string(props, "encoding"); e && !e->empty()) {
    std::string l = ascii_lower(*e);
    bool cp1252 = l == "windows-1252" || l == "windows1252" || l == "cp1252";
    opts.push_back(fmt::format("encoding='{}'", cp1252 ? std::string("CP1252") : escape_sql_literal(*e)));
  }
  if (prop_bool(props, "ignoreErrors", false)) opts.emplace_back("ignore_errors=true");
  if (prop_bool(props, "nullPadding", false)) opts.emplace_back("null_padding=true");
  if (prop_bool(props, "filename", false)) opts.emplace_back("filename=true");
  // Pairs are written unescaped; anything that could change the statement is left out (and
  // reported by csv_read_option_error before a node is compiled).
  for (const ReadOption& o : read_option_pairs(props))
    if (auto value = option_value_sql(o.value); value && is_plain_identifier(o.key))
      opts.push_back(fmt::format("{}={}", o.key, *value));
  return opts;
}

std::vector<std::string> csv_read_options(const Json& props, const std::vector<Column>& columns,
                                          bool tsv) {
  std::vector<std::string> opts;
  if (tsv && props.is_object()) {
    Json copy = props;
    copy["delimiter"] = "\t";
    opts = csv_core_options(copy);
  } else {
    opts = csv_core_options(props);
  }
  std::vector<std::string> types;
  for (const Column& c : columns) types.push_back(fmt::format("'{}': 'VARCHAR'", escape_sql_literal(c.name)));
  // A file without a header line has no names for "types" to match: its columns are named by
  // position, as the plain read names them.
  if (!prop_bool(props, "hasHeader", true)) {
    opts.push_back(fmt::format("columns = {{{}}}", join(types, ", ")));
    opts.emplace_back("auto_detect=false");
  } else {
    opts.push_back(fmt::format("types = {{{}}}", join(types, ", ")));
  }
  return opts;
}

std::vector<Column> columns_with_node_formats(const Json& props, std::vector<Column> columns) {
  for (Column& c : columns) {
    if (c.format && !c.format->empty()) continue;
    const char* key = c.type == ColumnType::Date ? "dateFormat" : c.type == ColumnType::Timestamp ? "timestampFormat" : nullptr;
    if (key == nullptr) continue;
    if (auto f = json_get_string(props, key); f && !f->empty()) c.format = *f;
  }
  return columns;
}

std::optional<std::string> csv_encoding_refusal(const Json& props) {
  auto e = json_get_string(props, "encoding");
  if (!e || ascii_lower(trim_view(*e)) != "big5") return std::nullopt;
  return std::string(
      "encoding 'BIG5': DuckDB accepts this name and then reads the file wrongly - its converter "
      "turns the newline byte into a character, so the whole file arrives as one line and the read "
      "returns zero rows with the file's contents as column names. Convert the file to UTF-8 first "
      "(for example `iconv -f BIG5 -t UTF-8`) and leave the encoding unset.");
}

std::optional<TypedColumnCast> typed_column_cast(const Column& column) {
  const std::string type = column_duckdb_type(column);
  if (type == "VARCHAR") return std::nullopt;
  std::string q = quote_ident(column.name);
  TypedColumnCast out;
  bool dated = column.type == ColumnType::Date || column.type == ColumnType::Timestamp;
  if (column.type == ColumnType::Decimal) {
    // A number the column's DECIMAL would round is a row that does not convert.
    out.cast = decimal_from_text_sql(q, column, "", true);
    out.select = fmt::format("{} AS {}", out.cast, q);
  } else if (dated && column.format && !column.format->empty()) {
    std::string f = escape_sql_literal(*column.format);
    out.cast = fmt::format("try_strptime({}, '{}')", q, f);
    out.select = fmt::format("try_strptime({}, '{}')::{} AS {}", q, f, type, q);
  } else {
    out.cast = fmt::format("try_cast({} AS {})", q, type);
    out.select = fmt::format("try_cast({} AS {}) AS {}", q, type, q);
  }
  // Empty text is never a reject: the typed read turns it into NULL. A column that is not text
  // is compared as its text, so that '' is never cast to the column's type.
  out.condition = fmt::format("({} IS NOT NULL AND CAST({} AS VARCHAR) <> '' AND {} IS NULL)", q, q, out.cast);
  return out;
}

std::optional<std::string> build_csv_reject_sql(const Json& props, const std::vector<Column>& columns,
                                                bool tsv) {
  if (columns.empty()) return std::nullopt;
  std::vector<std::string> conditions;
  for (const Column& c : columns_with_node_formats(props, columns))
    if (auto cast = typed_column_cast(c)) conditions.push_back(cast->condition);
  if (conditions.empty()) return std::nullopt;
  return fmt::format("SELECT * FROM read_csv_auto({}) WHERE {}",
                     join(csv_read_options(props, columns, tsv), ", "), join(conditions, " OR "));
}

}  // namespace sorbel
