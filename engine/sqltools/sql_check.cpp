#include "engine/sqltools/sql_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "engine/base/sql/text.h"
#include "engine/doc/node_props.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/error_category.h"
#include "engine/readers/csv_options.h"
#include "engine/base/text.h"

namespace sorbel {
namespace {

constexpr std::string_view kErrorMark = " Error: ";

std::string_view strip_trailing_semicolons(std::string_view s) {
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  return s;
}

// Names between pairs of double quotes, left to right; empty names and repeats dropped.
std::vector<std::string> quoted_names(std::string_view line) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (true) {
    std::size_t open = line.find('"', pos);
    if (open == std::string_view::npos) break;
    std::size_t close = line.find('"', open + 1);
    if (close == std::string_view::npos) break;
    std::string name(line.substr(open + 1, close - open - 1));
    pos = close + 1;
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(std::move(name));
  }
  return names;
}

// A "<letters and spaces> Error: <message>" line: its message, when not empty.
std::optional<std::string> header_message(std::string_view line) {
  std::size_t mark = line.find(kErrorMark);
  if (mark == std::string_view::npos) return std::nullopt;
  for (char c : line.substr(0, mark))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ' ')) return std::nullopt;
  std::string message(trim_view(line.substr(mark + kErrorMark.size())));
  if (message.empty()) return std::nullopt;
  return message;
}

// Reads "LINE <n>: <snippet>" and the caret line after it.
void read_line_marker(std::string_view line, std::optional<std::string_view> caret_line,
                      Diagnostic& d) {
  std::string_view rest = line.substr(5);
  std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view number_text = rest.substr(0, colon);
  std::string_view number = trim_view(number_text);
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size()) return;
  d.line = n;
  // "LINE ", the number, ":" and the blank before the snippet.
  const std::size_t offset = number_text.size() + 7;
  std::string_view snippet = offset <= line.size() ? line.substr(offset) : std::string_view();
  if (!caret_line || snippet.starts_with("...")) return;
  std::size_t caret = caret_line->find('^');
  if (caret == std::string_view::npos || caret < offset) return;
  d.column = static_cast<std::uint32_t>(caret - offset + 1);
}

// Line and column (1-based) of byte `offset` in `text`.
void set_position(Diagnostic& d, std::string_view text, std::size_t offset) {
  std::string_view before = text.substr(0, offset);
  std::size_t last_newline = before.rfind('\n');
  d.line = static_cast<std::uint32_t>(1 + std::count(before.begin(), before.end(), '\n'));
  std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  d.column = static_cast<std::uint32_t>(1 + offset - line_start);
}

// Byte offset in `script` of (line, column); past the end when the line does not exist.
std::size_t script_offset(std::string_view script, std::uint32_t line, std::uint32_t column) {
  std::size_t start = 0;
  for (std::uint32_t l = 1; l < line; ++l) {
    std::size_t nl = script.find('\n', start);
    if (nl == std::string_view::npos) return script.size() + column;
    start = nl + 1;
  }
  return start + column - 1;
}

// The empty view that stands for one upstream relation.
std::string empty_view_sql(std::string_view name, const std::vector<Column>& columns) {
  std::string items;
  for (const Column& c : columns) {
    if (!items.empty()) items += ", ";
    items += fmt::format("CAST(NULL AS {}) AS {}", column_duckdb_type(c), quote_ident(c.name));
  }
  return fmt::format("CREATE OR REPLACE VIEW {} AS SELECT {} WHERE 1=0;\n", quote_ident(name), items);
}

const PipelineNode* find_node(const PipelineDoc& doc, std::string_view id) {
  for (const PipelineNode& n : doc.nodes)
    if (n.id == id) return &n;
  return nullptr;
}

bool pure_sql_flag(const PipelineNode* node) {
  return node && prop_bool(node_props(*node), "pureSql", false);
}

Result<NodeAnalysis> bind_and_describe(const EngineContext& ctx, const PipelineDoc& doc,
                                       const std::string& stage_sql,
                                       const std::optional<std::string>& node_sql,
                                       const UpstreamSchemas& upstream, std::string_view real_upstream_sql,
                                       NodeAnalysis result) {
  std::string script(real_upstream_sql);
  for (const auto& [relation, columns] : upstream) {
    if (!real_upstream_sql.empty()) break;
    if (columns.empty()) continue;
    script += empty_view_sql(relation, columns);
    // A node's SQL name is a second view of its relation; SQL written against it must bind.
    if (const PipelineNode* n = find_node(doc, relation); n && n->data.alias) {
      std::string_view alias = trim_view(*n->data.alias);
      if (!alias.empty() && alias != relation) script += empty_view_sql(alias, columns);
    }
  }
  script += strip_trailing_semicolons(stage_sql);
  script += ";\n";
  script += fmt::format("DESCRIBE {};", quote_ident(result.nodeId));

  auto output = run_duckdb_cli(ctx, std::nullopt, script, true);
  if (!output) {
    if (output.error().kind() != ErrorKind::Query) return std::unexpected(std::move(output).error());
    result.diagnostics = duckdb_error_diagnostics(output.error().message());
    place_diagnostics(result.diagnostics, script, node_sql);
    result.validated = true;
    return result;
  }
  DuckdbJsonArrays sets = parse_duckdb_json(*output);
  if (sets.arrays.empty()) return query_error("no schema came back");
  result.columns = describe_rows_to_columns(sets.arrays.back());
  result.validated = true;
  return result;
}

}  // namespace

std::optional<std::string> node_sql_text(const PipelineNode& node) {
  if (!node.data.properties) return std::nullopt;
  const Json& props = node.data.properties->get();
  if (!props.is_object()) return std::nullopt;
  for (std::string_view key : {"sql", "query"}) {
    auto it = props.find(key);
    if (it == props.end() || !it->is_string()) continue;
    const std::string& text = it->get_ref<const std::string&>();
    if (std::any_of(text.begin(), text.end(), [](char c) { return !is_ascii_space(c); })) return text;
  }
  return std::nullopt;
}

std::vector<Diagnostic> remote_sql_hints(std::string_view sql) {
  std::vector<Diagnostic> hints;
  auto hint = [&](std::string message) { hints.push_back({"hint", std::move(message), {}, {}, {}}); };
  std::string_view text = trim_view(strip_trailing_semicolons(trim_view(sql)));
  if (text.empty()) return hints;

  // No escape character: a doubled quote closes and reopens, which leaves the state unchanged.
  bool in_single = false, in_double = false;
  long depth = 0;
  std::string blanked(text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool was_quoted = in_single || in_double;
    if (c == '\'' && !in_double) in_single = !in_single;
    else if (c == '"' && !in_single) in_double = !in_double;
    else if (!was_quoted && c == '(') ++depth;
    else if (!was_quoted && c == ')') --depth;
    // From an opening quote up to, not including, its closing quote.
    if ((in_single || in_double) && (was_quoted || c == '\'' || c == '"')) blanked[i] = ' ';
  }
  if (in_single) hint("an unclosed single quote");
  if (in_double) hint("an unclosed double quote");
  if (depth > 0) hint(fmt::format("{} unclosed parenthesis/es", depth));
  if (depth < 0) hint(fmt::format("{} unmatched closing parenthesis/es", -depth));

  if (strip_trailing_semicolons(blanked).find(';') != std::string_view::npos)
    hint("more than one statement: a source sends ONE query, wrapped as `SELECT * FROM (...)`, so "
         "anything after the first semicolon is a syntax error rather than a second step");

  std::string_view rest = trim_start_view(blanked);
  std::size_t word_end = 0;
  while (word_end < rest.size() && !is_ascii_space(rest[word_end])) ++word_end;
  std::string word = ascii_upper(rest.substr(0, word_end));
  for (std::string_view w : {"INSERT", "UPDATE", "DELETE", "DROP", "TRUNCATE", "ALTER", "CREATE", "GRANT"}) {
    if (word != w) continue;
    hint(fmt::format(
        "starts with {}, and a source position expects something that returns rows - Sorbel "
        "wraps it as `SELECT * FROM (...)`. If the remote system must be changed, that is a job "
        "for a step that is allowed to change it.",
        word));
    break;
  }

  if (std::size_t at = blanked.find("${"); at != std::string::npos) {
    std::size_t end = blanked.find('}', at + 2);
    std::string name = blanked.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
    hint(fmt::format("`${{{}}}` was not substituted, so it would reach the remote system as those "
                     "characters. Declare it as a parameter, or set it in the context.",
                     name));
  }
  return hints;
}

std::vector<Diagnostic> duckdb_error_diagnostics(std::string_view error_text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    std::size_t nl = error_text.find('\n', start);
    std::string_view line = error_text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }

  std::vector<Diagnostic> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view header = trim_end_view(lines[i]);
    auto message = header_message(header);
    if (!message) continue;
    Diagnostic d{std::string(category_word(categorize_error(header))), std::move(*message), {}, {}, {}};
    for (std::size_t j = i + 1; j < lines.size() && lines[j].find(kErrorMark) == std::string_view::npos; ++j) {
      std::string_view line = trim_end_view(lines[j]);
      auto add = [&](std::string_view text) {
        for (std::string& name : quoted_names(text)) d.candidates.push_back(std::move(name));
      };
      if (line.starts_with("Candidate bindings:")) {
        add(line.substr(std::string_view("Candidate bindings:").size()));
      } else if (trim_start_view(line).starts_with("Did you mean")) {
        add(line);
      } else if (line.starts_with("LINE ")) {
        std::optional<std::string_view> caret;
        if (j + 1 < lines.size()) caret = trim_end_view(lines[j + 1]);
        read_line_marker(line, caret, d);
      }
    }
    out.push_back(std::move(d));
  }
  if (out.empty())
    out.push_back({std::string(category_word(categorize_error(error_text))), std::string(error_text), {}, {}, {}});
  return out;
}

void place_diagnostics(std::vector<Diagnostic>& diagnostics, std::string_view script,
                       const std::optional<std::string>& node_sql) {
  for (Diagnostic& d : diagnostics) {
    if (!node_sql) {
      d.line.reset();
      d.column.reset();
      continue;
    }
    const std::string& s = *node_sql;
    if (d.line && d.column) {
      if (std::size_t p = script.find(s); p != std::string_view::npos) {
        std::size_t o = script_offset(script, *d.line, *d.column);
        if (o >= p && o < p + s.size()) {
          set_position(d, s, o - p);
          continue;
        }
      }
    }
    auto names = quoted_names(d.message);
    if (!names.empty()) {
      std::size_t first = s.find(names.front());
      if (first != std::string::npos && s.find(names.front(), first + 1) == std::string::npos) {
        set_position(d, s, first);
        continue;
      }
    }
    d.line.reset();
    d.column.reset();
  }
}

Result<NodeAnalysis> analyze_node_sql(const EngineContext& ctx, const PipelineDoc& doc,
                                      std::string_view node_id, const UpstreamSchemas& upstream,
                                      std::string_view real_upstream_sql) {
  const PipelineNode* node = find_node(doc, node_id);
  NodeAnalysis result;
  result.nodeId = std::string(node_id);
  result.component = node ? node->data.componentId.value_or("") : "";
  std::optional<std::string> sql = node ? node_sql_text(*node) : std::nullopt;
  const bool is_source = result.component.starts_with("src.");
  const bool remote = is_source && sql.has_value();
  result.dialect = remote ? "remote" : "duckdb";

  if (remote) {
    result.note = fmt::format(
        "{} sends its SQL to the remote system, so DuckDB cannot validate it. Checking it here "
        "would say nothing true about that dialect.",
        result.component);
    result.diagnostics = remote_sql_hints(*sql);
    return result;
  }
  if (is_source) {
    result.note = fmt::format("{} has no SQL to check", result.component);
    return result;
  }

  TRY_ASSIGN(std::vector<StageSql> stages, export_pipeline_sql(doc));
  auto stage = std::find_if(stages.begin(), stages.end(),
                            [&](const StageSql& s) { return s.node_id == node_id; });
  if (stage == stages.end()) return config_error(fmt::format("no stage for node {}", node_id));

  if (stage->kind != "view") {
    result.note = fmt::format(
        "node {} is a {} stage, which produces no relation to describe - and running it to find "
        "out would perform its writes",
        node_id, stage->kind);
    return result;
  }
  if (!ascii_upper(trim_start_view(stage->sql)).starts_with("CREATE OR REPLACE VIEW")) {
    if (pure_sql_flag(node))
      result.note = fmt::format(
          "node {} is a Pure SQL node: its statements run verbatim and may create, write or "
          "PRAGMA, so binding it to find its columns would perform those effects. That is what "
          "Pure SQL is for; it cannot also be checked without running.",
          node_id);
    else
      result.note = fmt::format(
          "node {} does not compile to a plain view, so describing it would run something with "
          "effects. Only derived relations can be described this way.",
          node_id);
    return result;
  }
  return bind_and_describe(ctx, doc, stage->sql, sql, upstream, real_upstream_sql, std::move(result));
}

}  // namespace sorbel
