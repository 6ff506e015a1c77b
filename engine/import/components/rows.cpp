#include "engine/import/components/rows.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/unicode_chars.h"
#include "engine/import/components/mapping.h"
#include "engine/import/graph/walks.h"
#include "engine/import/java/property_placeholders.h"
#include "engine/import/job/queries.h"
#include "engine/import/text_internal.h"

namespace sorbel {
namespace {

// The radio button of a fixed-rows input's table mode, as the designer writes it.
constexpr std::string_view kTableMode = "USE_INTABLE";

std::string param_or(const TalendComponent& c, std::string_view name, std::string_view fallback) {
  auto it = c.params.find(std::string(name));
  return it == c.params.end() ? std::string(fallback) : it->second;
}

// A separator as the job writes it, a Java string literal ("\n", ";"), as its text.
std::string separator_text(std::string_view written, std::string_view fallback) {
  const std::string inside = unquote_parameter(written);
  std::string out;
  for (std::size_t i = 0; i < inside.size(); ++i) {
    if (inside[i] != '\\' || i + 1 == inside.size()) {
      out += inside[i];
      continue;
    }
    switch (const char next = inside[++i]) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      default: out += next;
    }
  }
  return out.empty() ? std::string(fallback) : out;
}

// A value of the single mode or of a table row as the node's text (java_value_text: a literal's
// text, placeholders for context values and loop items); a Java expression with no such text
// gives nothing, with a finding. The values of a file iteration's row are read by the iteration
// rewrite, which replaces the node.
std::optional<std::string> fixed_value_text(const TalendComponent& c, std::string_view column, std::string_view value,
                                            std::vector<ImportIssue>& issues) {
  if (c.componentName == "tIterateToFlow") {
    if (auto text = java_value_to_placeholder_text(value)) return *text;
    return unquote_parameter(value);
  }
  const std::size_t found = issues.size();
  auto text = java_value_text(c, fmt::format("the value of column {}", column), value, issues);
  if (!text && issues.size() == found) return std::string();  // an empty value is an empty text
  return text;
}

using FixedRow = std::vector<std::optional<std::string>>;

std::vector<std::string> split_text(std::string_view text, std::string_view separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + separator.size())
    out.emplace_back(text.substr(start, at - start));
  out.emplace_back(text.substr(start));
  return out;
}

// The rows of the inline text: one per line (a carriage return before a line-feed separator
// belongs to the break), fields at the field separator, missing fields NULL. An empty last line
// (the text ends with a separator) is no row.
std::vector<FixedRow> inline_text_rows(const TalendComponent& c, std::size_t width) {
  const std::string content = unquote_parameter(param_or(c, "INLINECONTENT", ""));
  const std::string row_separator = separator_text(param_or(c, "ROWSEPARATOR", ""), "\n");
  const std::string field_separator = separator_text(param_or(c, "FIELDSEPARATOR", ""), ";");
  std::vector<std::string> lines = split_text(content, row_separator);
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::vector<FixedRow> rows;
  for (std::string& line : lines) {
    if (row_separator == "\n" && line.ends_with('\r')) line.pop_back();
    std::vector<std::string> fields = split_text(line, field_separator);
    FixedRow row(width);
    for (std::size_t i = 0; i < width && i < fields.size(); ++i) row[i] = std::move(fields[i]);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<FixedRow> table_rows(const TalendComponent& c, const std::vector<std::string>& columns,
                                 std::vector<ImportIssue>& issues) {
  std::vector<FixedRow> rows;
  auto table = c.tables.find("INTABLE");
  if (table == c.tables.end()) return rows;
  for (const TalendTableRow& written : table->second) {
    FixedRow row;
    for (const std::string& column : columns) {
      auto value = written.find(column);
      if (value == written.end() || trim_unicode(value->second) == "null")
        row.emplace_back();
      else
        row.push_back(fixed_value_text(c, column, value->second, issues));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string rows_sql(const std::vector<std::string>& columns, const std::vector<FixedRow>& rows, std::int64_t count) {
  std::vector<std::string> names;
  for (const std::string& c : columns) names.push_back(quote_ident(c));
  if (rows.empty() || count == 0) {
    std::vector<std::string> items;
    for (const std::string& name : names) items.push_back("CAST(NULL AS VARCHAR) AS " + name);
    return fmt::format("SELECT {} WHERE false", join_import_texts(items, ", "));
  }
  std::vector<std::string> tuples;
  for (const FixedRow& row : rows) {
    std::vector<std::string> values;
    for (const auto& value : row) values.push_back(value ? sql_string_literal(*value) : "CAST(NULL AS VARCHAR)");
    tuples.push_back("(" + join_import_texts(values, ", ") + ")");
  }
  const std::string values = fmt::format("(VALUES {}) AS t({})", join_import_texts(tuples, ", "),
                                         join_import_texts(names, ", "));
  if (count == 1) return "SELECT * FROM " + values;
  return fmt::format("SELECT t.* FROM {} CROSS JOIN range({})", values, count);
}

// NB_ROWS: how many times the job emits its rows; 1 when it is absent or no whole number (then
// with a finding).
std::int64_t row_count(const TalendComponent& c, bool sql, std::vector<ImportIssue>& issues) {
  auto it = c.params.find("NB_ROWS");
  if (it == c.params.end() || trim_unicode(it->second).empty()) return 1;
  if (auto n = whole_number_param(c, "NB_ROWS"); n && *n >= 0) return *n;
  issues.emplace_back(ImportIssue::Note{
      c.uniqueName, fmt::format("the number of rows {} is no whole number, so the node emits its rows once. Set {} by "
                                "hand",
                                trim_unicode(it->second), sql ? "the count in the node's query" : "rowCount")});
  return 1;
}

}  // namespace

std::vector<SortCriterion> sort_criteria(const TalendComponent& c, std::vector<ImportIssue>* issues) {
  std::vector<SortCriterion> out;
  auto table = c.tables.find("CRITERIA");
  if (table == c.tables.end()) return out;
  for (const TalendTableRow& row : table->second) {
    auto text = [&](const char* ref, std::string_view fallback) {
      auto it = row.find(ref);
      return it == row.end() ? std::string(fallback) : unquote_parameter(it->second);
    };
    SortCriterion criterion;
    criterion.column = text("COLNAME", "");
    const std::string sort = ascii_lower(text("SORT", "alpha"));
    const std::string order = ascii_lower(text("ORDER", "asc"));
    criterion.numeric = sort == "num";
    criterion.descending = order == "desc";
    const bool known = (sort == "num" || sort == "alpha" || sort == "date") && (order == "asc" || order == "desc");
    if (!criterion.column.empty() && known) {
      out.push_back(std::move(criterion));
    } else if (issues != nullptr) {
      issues->emplace_back(ImportIssue::Note{
          c.uniqueName,
          fmt::format("the sort criterion on {} ({} {}) is not one the import reads, so it was left out. Add it to the "
                      "node by hand",
                      criterion.column.empty() ? std::string("no column") : criterion.column, sort, order)});
    }
  }
  return out;
}

bool fixed_rows_in_table_or_text(const TalendComponent& c) {
  return flag_is_set(c, kTableMode) || flag_is_set(c, "USE_INLINECONTENT");
}

std::string settings_component_id(const TalendComponent& c, std::string_view mapped) {
  if (c.componentName == "tSortRow" && mapped == "xf.sort") {
    const auto criteria = sort_criteria(c, nullptr);
    if (std::any_of(criteria.begin(), criteria.end(), [](const SortCriterion& s) { return s.numeric; }))
      return "code.sql";
  }
  if (c.componentName == "tFixedFlowInput" && mapped == "src.inline" && fixed_rows_in_table_or_text(c))
    return "code.sql";
  return std::string(mapped);
}

void map_sort_rows(const TalendComponent& c, std::string_view component_id, Json& props,
                   std::vector<ImportIssue>& issues) {
  const auto criteria = sort_criteria(c, &issues);
  if (criteria.empty()) return;
  if (component_id == "code.sql") {
    std::vector<std::string> keys;
    for (const SortCriterion& s : criteria) {
      const std::string column = quote_ident(s.column);
      keys.push_back(fmt::format("{} {}", s.numeric ? "TRY_CAST(" + column + " AS DOUBLE)" : column,
                                 s.descending ? "DESC" : "ASC"));
    }
    props["sql"] = "SELECT * FROM input ORDER BY " + join_import_texts(keys, ", ");
    return;
  }
  Json order = Json::array();
  for (const SortCriterion& s : criteria) order.push_back({{"column", s.column}, {"direction", s.descending ? "desc" : "asc"}});
  props["orderBy"] = std::move(order);
}

void map_fixed_flow(const TalendComponent& c, std::string_view component_id, Json& props,
                    std::vector<ImportIssue>& issues) {
  const bool sql = component_id == "code.sql";
  const std::int64_t count = row_count(c, sql, issues);
  if (!sql) {
    map_inline_rows(c, props, issues);
    if (count == 0)
      issues.emplace_back(ImportIssue::Note{c.uniqueName, "the job emits no row here (its number of rows is 0), but "
                                                          "the node emits one. Remove the node, or disable it"});
    else if (count > 1)
      props["rowCount"] = count;
    return;
  }
  std::vector<std::string> columns = c.columnNames;
  const bool text = flag_is_set(c, "USE_INLINECONTENT") && !flag_is_set(c, kTableMode);
  if (columns.empty() && !text) {
    // Without a schema, the columns the table's rows name (in name order).
    if (auto table = c.tables.find("INTABLE"); table != c.tables.end())
      for (const TalendTableRow& row : table->second)
        for (const auto& [column, value] : row)
          if (std::find(columns.begin(), columns.end(), column) == columns.end()) columns.push_back(column);
  }
  if (columns.empty()) {
    issues.emplace_back(ImportIssue::Note{c.uniqueName, "the job's schema names no column for its rows, so they were "
                                                        "not imported. Write the node's query by hand"});
    return;
  }
  props["sql"] = rows_sql(columns, text ? inline_text_rows(c, columns.size()) : table_rows(c, columns, issues), count);
}

void map_inline_rows(const TalendComponent& c, Json& props, std::vector<ImportIssue>& issues) {
  Json columns = Json::object();
  for (const auto& [column, value] : inline_table_rows(c, {"VALUES", "MAPPING"})) {
    std::string_view name = trim_view(column);
    if (name.empty()) continue;
    columns[std::string(name)] = fixed_value_text(c, name, value, issues).value_or("");
  }
  if (!columns.empty()) props["columns"] = std::move(columns);
}

}  // namespace sorbel
