#include "engine/connectors/databases/sql_literals.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/json/exact_number.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"

namespace sorbel {

namespace {

std::string quote_text(std::string_view text, LiteralDialect dialect) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\\' && dialect == LiteralDialect::Warehouse) out.push_back('\\');
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// SQL Server reads a plain '...' literal in the database's code page, so every character outside
// it (Greek, Cyrillic, CJK, emoji) would reach an NVARCHAR column as "?": its text literals are
// N'...'. A NUL cannot travel inside the batch text, so it is spliced in as NCHAR(0), on an
// NVARCHAR(MAX) start so that the joined value is not cut at 4,000 characters.
std::string sqlserver_text_literal(std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return "N" + quote_text(text, LiteralDialect::SqlServer);
  std::string out = "CAST(N'' AS NVARCHAR(MAX))";
  std::size_t start = 0;
  while (true) {
    std::size_t nul = text.find('\0', start);
    std::string_view piece = text.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start);
    if (!piece.empty()) out += " + N" + quote_text(piece, LiteralDialect::SqlServer);
    if (nul == std::string_view::npos) break;
    out += " + NCHAR(0)";
    start = nul + 1;
  }
  return out;
}

bool is_timestamp_type(std::string_view type) {
  return type.starts_with("TIMESTAMP") || type == "DATETIME";
}

// The conversion a typed column needs around a quoted text; the quoted text alone otherwise.
std::string typed_string_literal(std::string quoted, std::optional<std::string_view> column_type,
                                 LiteralDialect dialect) {
  if (!column_type) return quoted;
  std::string type = ascii_upper(trim_view(*column_type));
  switch (dialect) {
    case LiteralDialect::Oracle:
      if (type == "DATE") return fmt::format("TO_DATE({}, 'YYYY-MM-DD')", quoted);
      if (type.find("TIME ZONE") != std::string::npos || type.find("TIMESTAMPTZ") != std::string::npos)
        return fmt::format("TO_TIMESTAMP_TZ({}, 'YYYY-MM-DD HH24:MI:SS.FF6 TZR')", quoted);
      if (is_timestamp_type(type)) return fmt::format("TO_TIMESTAMP({}, 'YYYY-MM-DD HH24:MI:SS.FF6')", quoted);
      return quoted;
    case LiteralDialect::Teradata:
      if (type == "DATE") return "DATE " + quoted;
      if (type == "TIME") return "TIME " + quoted;
      if (is_timestamp_type(type)) return "TIMESTAMP " + quoted;
      return quoted;
    case LiteralDialect::Db2:
      if (type == "DATE") return fmt::format("DATE({})", quoted);
      if (type == "TIME") return fmt::format("TIME({})", quoted);
      if (is_timestamp_type(type)) return fmt::format("TIMESTAMP({})", quoted);
      return quoted;
    default:
      return quoted;
  }
}

}  // namespace

std::string render_sql_literal(const Json& value, std::optional<std::string_view> column_type,
                               LiteralDialect dialect) {
  if (value.is_null()) return "NULL";
  if (value.is_boolean()) {
    bool b = value.get<bool>();
    switch (dialect) {
      case LiteralDialect::Warehouse: return b ? "TRUE" : "FALSE";
      case LiteralDialect::Cql: return b ? "true" : "false";
      default: return b ? "1" : "0";
    }
  }
  if (value.is_number()) return value.dump();
  // A number a double cannot hold goes in with every digit, as the numeric literal it is.
  if (is_exact_json_number(value)) return std::string(exact_json_number_text(value));
  if (value.is_string()) {
    if (dialect == LiteralDialect::SqlServer) return sqlserver_text_literal(value.get_ref<const std::string&>());
    return typed_string_literal(quote_text(value.get_ref<const std::string&>(), dialect), column_type,
                                dialect);
  }
  std::string text;
  try {
    text = value.dump();
  } catch (const nlohmann::json::exception&) {
    text = "null";
  }
  std::string quoted = quote_text(text, dialect);
  if (dialect == LiteralDialect::Warehouse) return fmt::format("PARSE_JSON({})", quoted);
  if (dialect == LiteralDialect::SqlServer) return sqlserver_text_literal(text);
  return quoted;
}

}  // namespace sorbel
