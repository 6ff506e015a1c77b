#include "engine/import/mapper/expressions.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/unicode_chars.h"
#include "engine/base/utf8.h"
#include "engine/import/job/queries.h"

namespace sorbel {

namespace {

// Variables that use each other can double the text at every level; past the translators'
// cap nothing would translate anyway.
constexpr std::size_t kMaxInlinedBytes = kMaxJavaExpressionBytes + 1;

bool continues_name(std::string_view text, std::size_t at) {
  if (at >= text.size()) return false;
  Utf8Char c = utf8_decode(text, at);
  return c.cp == '_' || is_unicode_alnum(c.cp);
}

bool is_plain_column_reference(std::string_view sql) {
  std::string_view t = trim_unicode(sql);
  if (std::size_t point = t.find('.'); point != std::string_view::npos) t = t.substr(point + 1);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  if (t.empty() || iequals_ascii(t, "NULL") || (t.front() >= '0' && t.front() <= '9')) return false;
  for (std::size_t i = 0; i < t.size();) {
    Utf8Char c = utf8_decode(t, i);
    if (!(c.cp == '_' || is_unicode_alnum(c.cp))) return false;
    i += c.len;
  }
  return true;
}

bool only_parentheses(std::string_view text) {
  return text.find_first_not_of("() ") == std::string_view::npos;
}

std::optional<DecimalSize> decimal_size_of(const TalendComponent& component, const std::string& column) {
  if (auto it = component.decimalSizes.find(column); it != component.decimalSizes.end()) return it->second;
  return std::nullopt;
}

// The inlined text, and whether it stopped short of the cap (every occurrence was replaced).
std::pair<std::string, bool> inline_vars_within_cap(std::string_view expression,
                                                    const std::vector<MapperEntry>& variables) {
  std::string text(expression);
  bool whole = true;
  if (text.find("Var.") == std::string::npos) return {text, whole};
  for (auto v = variables.rbegin(); v != variables.rend(); ++v) {
    if (v->name.empty()) continue;
    const std::string needle = "Var." + v->name;
    const std::string replacement = "(" + v->expression + ")";
    std::string out;
    std::size_t pos = 0;
    for (std::size_t hit; (hit = text.find(needle, pos)) != std::string::npos;) {
      std::size_t after = hit + needle.size();
      out.append(text, pos, hit - pos);
      if (continues_name(text, after)) {
        out += needle;
      } else if (out.size() + replacement.size() + (text.size() - after) > kMaxInlinedBytes) {
        out += needle;
        whole = false;
      } else {
        out += replacement;
      }
      pos = after;
    }
    out.append(text, pos);
    text = std::move(out);
  }
  return {text, whole};
}

}  // namespace

MapperContext mapper_context(const TalendComponent& component) {
  MapperContext context;
  if (component.inputTables.size() >= 2) {
    for (std::size_t i = 0; i < component.inputTables.size(); ++i)
      context.aliases.insert_or_assign(component.inputTables[i].name, i == 0 ? "main" : fmt::format("lookup_{}", i));
  }
  for (const MapperEntry& v : component.varEntries)
    context.variables.push_back({v.name, inline_mapper_vars(v.expression, context.variables)});
  context.options.strictConversions = flag_is_set(component, "DIE_ON_ERROR");
  return context;
}

std::string inline_mapper_vars(std::string_view expression, const std::vector<MapperEntry>& variables) {
  return inline_vars_within_cap(expression, variables).first;
}

std::optional<std::string> legacy_column_duckdb_type(std::string_view legacy, const std::optional<DecimalSize>& size) {
  if (legacy == "id_BigDecimal")
    return fmt::format("DECIMAL(38,{})", size && size->precision < 5 ? size->precision : 4);
  if (legacy == "id_Double" || legacy == "id_Float") return "DOUBLE";
  if (legacy == "id_Integer" || legacy == "id_Long" || legacy == "id_Short") return "BIGINT";
  return std::nullopt;
}

std::string apply_column_type(std::string_view sql, std::string_view legacy_type,
                              const std::optional<DecimalSize>& size, bool strict) {
  auto type = legacy_column_duckdb_type(legacy_type, size);
  if (!type) return std::string(sql);
  if (sql.find(fmt::format("AS {})", *type)) != std::string_view::npos || is_numeric_literal(sql) ||
      is_plain_column_reference(sql))
    return std::string(sql);
  return fmt::format("{}({} AS {})", strict ? "CAST" : "TRY_CAST", sql, *type);
}

namespace {

// The entry's expression with the variables inlined and the job's name filled in, and whether
// every variable was inlined.
std::pair<std::string, bool> prepared_expression(const MapperContext& context, std::string_view expression,
                                                 std::string_view job_name) {
  auto [text, whole] = inline_vars_within_cap(trim_unicode(expression), context.variables);
  // The job's name as a Java string literal, which the translator turns into a SQL literal.
  replace_all(text, "jobName", fmt::format("\"{}\"", job_name));
  return {std::string(trim_unicode(text)), whole};
}

}  // namespace

std::optional<std::string> mapper_row_failures(const TalendComponent& component, std::string_view job_name) {
  MapperContext context = mapper_context(component);
  if (context.options.strictConversions) return std::nullopt;
  JavaRowFailures failures;
  // Every variable is computed for every row, used or not, and then every output column.
  std::vector<std::string_view> expressions;
  for (const MapperEntry& v : component.varEntries) expressions.push_back(v.expression);
  for (const MapperOutputEntry& entry : component.outputEntries) expressions.push_back(entry.expression);
  for (std::string_view written : expressions) {
    JavaRowFailures mine;
    context.options.rowFailures = &mine;
    const std::string expression = prepared_expression(context, written, job_name).first;
    if (expression.empty() || only_parentheses(expression)) continue;
    if (translate_java_expr(expression, component.mapperSchema, context.aliases, context.options))
      failures.conditions.insert(failures.conditions.end(), mine.conditions.begin(), mine.conditions.end());
  }
  for (const MapperOutputFilter& filter : component.outputFilters) {
    JavaRowFailures mine;
    context.options.rowFailures = &mine;
    const std::string condition = inline_mapper_vars(trim_unicode(filter.expression), context.variables);
    if (translate_java_condition(condition, component.mapperSchema, context.aliases, context.options))
      failures.conditions.insert(failures.conditions.end(), mine.conditions.begin(), mine.conditions.end());
  }
  if (failures.conditions.empty()) return std::nullopt;
  std::vector<std::string> parts;
  for (const std::string& c : failures.conditions)
    if (std::string part = "COALESCE(" + c + ", FALSE)"; std::find(parts.begin(), parts.end(), part) == parts.end())
      parts.push_back(std::move(part));
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " OR ") + p;
  return out;
}

Json mapper_expressions(const TalendComponent& component, const std::vector<MapperOutputEntry>& entries,
                        std::string_view job_name, std::vector<ImportIssue>& issues) {
  MapperContext context = mapper_context(component);
  // The rows whose expressions fail are routed by mapper_row_failures; here their value is NULL.
  JavaRowFailures ignored;
  if (!context.options.strictConversions) context.options.rowFailures = &ignored;
  Json out = Json::object();
  for (const MapperOutputEntry& entry : entries) {
    std::string_view original = trim_unicode(entry.expression);
    auto [text, whole] = inline_vars_within_cap(original, context.variables);
    // The job's name as a Java string literal, which the translator turns into a SQL literal.
    replace_all(text, "jobName", fmt::format("\"{}\"", job_name));
    std::string_view expression = trim_unicode(text);
    const auto size = decimal_size_of(component, entry.name);
    std::string sql;
    if (expression.empty() || only_parentheses(expression)) {
      sql = apply_column_type("NULL", entry.type, size);
    } else if (auto translated =
                   translate_java_expr(expression, component.mapperSchema, context.aliases, context.options)) {
      sql = apply_column_type(*translated, entry.type, size, context.options.strictConversions);
    } else {
      // Variables inlined past the translators' cap are reported as the job wrote them, not as
      // the text they grew into.
      std::string shown(whole ? expression : original);
      issues.emplace_back(ImportIssue::UntranslatedColumn{component.uniqueName, entry.name, std::move(shown)});
      continue;
    }
    out[entry.name] = sql;
  }
  return out;
}

std::optional<std::string> mapper_output_filter(const TalendComponent& component, std::string_view output,
                                                std::vector<ImportIssue>& issues) {
  const MapperOutputFilter* filter = nullptr;
  for (const MapperOutputFilter& f : component.outputFilters) {
    if (f.table == output) {
      filter = &f;
      break;
    }
  }
  if (filter == nullptr) return std::nullopt;
  MapperContext context = mapper_context(component);
  JavaRowFailures ignored;
  if (!context.options.strictConversions) context.options.rowFailures = &ignored;
  std::string_view original = trim_unicode(filter->expression);
  auto [text, whole] = inline_vars_within_cap(original, context.variables);
  std::string inlined(trim_unicode(text));
  if (auto sql = translate_java_condition(inlined, component.mapperSchema, context.aliases, context.options))
    return sql;
  std::string shown(whole ? std::string_view(inlined) : original);
  issues.emplace_back(ImportIssue::UntranslatedColumn{component.uniqueName,
                                                      fmt::format("the condition on output {}", output),
                                                      std::move(shown)});
  return std::nullopt;
}

std::optional<std::string> mapper_input_filter(const TalendComponent& component, std::size_t index,
                                               std::vector<ImportIssue>* issues) {
  if (index >= component.inputTables.size()) return std::nullopt;
  const MapperInputTable& table = component.inputTables[index];
  std::string_view original = trim_unicode(table.filter);
  if (original.empty()) return std::nullopt;
  const MapperContext context = mapper_context(component);
  auto [text, whole] = inline_vars_within_cap(original, context.variables);
  std::string inlined(trim_unicode(text));
  if (auto sql = translate_java_condition(inlined, component.mapperSchema, context.aliases, context.options))
    return sql;
  if (issues != nullptr)
    issues->emplace_back(ImportIssue::UntranslatedColumn{
        component.uniqueName, fmt::format("the filter on input {}", table.name),
        std::string(whole ? std::string_view(inlined) : original)});
  return std::nullopt;
}

}  // namespace sorbel
