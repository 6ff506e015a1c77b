#include "engine/import/java/rewrites.h"

#include <algorithm>
#include <optional>
#include <set>
#include <nlohmann/json.hpp>

#include "engine/base/unicode_chars.h"
#include "engine/base/utf8.h"
#include "engine/import/graph/walks.h"
#include "engine/import/java/translate.h"
#include "engine/import/job/queries.h"

namespace sorbel {
namespace {

struct ContextAssignment {
  std::string name;
  std::string value;  // the Java text, trimmed
};

PipelineEdge plain_main_edge(std::string id, std::string source, std::string target) {
  PipelineEdge e;
  e.id = std::move(id);
  e.source = std::move(source);
  e.target = std::move(target);
  e.sourceHandle = "main";
  e.targetHandle = "main";
  e.data = EdgeData{"main", std::nullopt, std::nullopt};
  return e;
}

bool is_word_name(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char ch = utf8_decode(text, i);
    if (ch.cp != U'_' && !is_unicode_alnum(ch.cp)) return false;
    i += ch.len;
  }
  return true;
}

// The code with its block comments dropped and every line cut at its first "//"; none when a
// block comment is not closed.
std::optional<std::string> java_code_without_comments(std::string_view code) {
  std::string open_code;
  for (;;) {
    const std::size_t open = code.find("/*");
    if (open == std::string_view::npos) {
      open_code.append(code);
      break;
    }
    const std::size_t close = code.find("*/", open + 2);
    if (close == std::string_view::npos) return std::nullopt;
    open_code.append(code.substr(0, open));
    code.remove_prefix(close + 2);
  }
  std::string out;
  std::string_view rest = open_code;
  bool first = true;
  while (true) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto slash = line.find("//"); slash != std::string_view::npos) line = line.substr(0, slash);
    if (!first) out += '\n';
    out.append(line);
    first = false;
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return out;
}

// The statements of an assignment-only body; none when any statement is something else.
std::optional<std::vector<ContextAssignment>> context_assignments(std::string_view raw_code) {
  const std::string code = unquote_parameter(raw_code);
  auto text = java_code_without_comments(code);
  if (!text || text->find_first_of("{}") != std::string::npos) return std::nullopt;
  std::vector<ContextAssignment> out;
  std::set<std::string> names;
  for (const std::string& piece : split_top_level(*text, ";")) {
    std::string_view statement = trim_unicode(piece);
    if (statement.empty()) continue;
    if (!statement.starts_with("context.")) return std::nullopt;
    statement.remove_prefix(8);
    const std::size_t eq = statement.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = trim_unicode(statement.substr(0, eq));
    const std::string_view after = statement.substr(eq + 1);
    const std::string_view value = trim_unicode(after);
    if (!is_word_name(name) || after.starts_with('=') || value.empty()) return std::nullopt;
    // Two assignments to one name would give two nodes of one id, which no pipeline can hold.
    if (!names.emplace(name).second) return std::nullopt;
    out.push_back({std::string(name), std::string(value)});
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void convert_one_java_component(const TalendComponent& c, std::vector<PipelineNode>& nodes,
                                std::vector<PipelineEdge>& edges, std::vector<ImportIssue>& issues) {
  auto code = c.params.find("CODE");
  if (code == c.params.end()) return;
  auto assignments = context_assignments(code->second);
  if (!assignments) return;
  static const std::map<std::string, std::string> kNoColumns, kNoAliases;
  std::vector<std::string> sql;
  for (const ContextAssignment& a : *assignments) {
    auto translated = translate_java_expr(a.value, kNoColumns, kNoAliases);
    if (!translated) return;
    sql.push_back(std::move(*translated));
  }
  const std::string& unique = c.uniqueName;
  auto it = std::find_if(nodes.begin(), nodes.end(), [&](const PipelineNode& n) { return n.id == unique; });
  if (it == nodes.end()) return;
  const PipelineNode original = *it;
  nodes.erase(it);

  std::vector<std::string> ids;
  for (std::size_t k = 0; k < assignments->size(); ++k) {
    PipelineNode v = original;
    v.id = unique + "__" + (*assignments)[k].name;
    v.data.label = v.id;
    v.data.componentId = "ctl.setvar";
    Json props = Json::object();
    props["name"] = (*assignments)[k].name;
    props["value"] = sql[k];
    v.data.properties = std::move(props);
    v.position.y += 70.0 * static_cast<double>(k);
    ids.push_back(v.id);
    nodes.push_back(std::move(v));
  }
  for (PipelineEdge& e : edges) {
    if (e.target == unique) e.target = ids.front();
    if (e.source == unique) e.source = ids.back();
  }
  for (std::size_t k = 0; k + 1 < ids.size(); ++k)
    edges.push_back(plain_main_edge(unique + "__" + ids[k] + "-to-" + ids[k + 1], ids[k], ids[k + 1]));
  std::erase_if(issues, [&](const ImportIssue& issue) { return !issue_not_java_body_of(issue, unique); });
  std::vector<std::string> from_row;
  for (const ContextAssignment& a : *assignments)
    if (a.value.find("input_row.") != std::string::npos) from_row.push_back(a.name);
  if (!from_row.empty()) issues.push_back(ImportIssue::SetsFromRow{unique, std::move(from_row)});
}

struct IterationColumn {
  std::string_view suffix;
  std::string_view sql;
};

// Checked in this order: _CURRENT_FILE is a suffix of neither longer key.
constexpr IterationColumn kIterationColumns[] = {
    {"_CURRENT_FILEPATH", "file"},
    {"_CURRENT_FILEDIRECTORY", "regexp_replace(file, '[^/]+$', '')"},
    {"_CURRENT_FILE", "filename"},
};

// (iterating component, SQL over its file list) of a VALUE that reads the current file.
std::optional<std::pair<std::string, std::string_view>> iteration_column_of(std::string_view value) {
  const std::size_t call = value.find("globalMap.get(");
  if (call == std::string_view::npos) return std::nullopt;
  std::string_view rest = value.substr(call + 14);
  while (!rest.empty()) {
    const Utf8Char ch = utf8_decode(rest, 0);
    if (ch.cp != U'"' && !is_unicode_space(ch.cp)) break;
    rest.remove_prefix(ch.len);
  }
  const std::string_view key = rest.substr(0, rest.find('"'));
  for (const IterationColumn& col : kIterationColumns) {
    if (key.size() > col.suffix.size() && key.ends_with(col.suffix))
      return std::pair{std::string(key.substr(0, key.size() - col.suffix.size())), col.sql};
  }
  return std::nullopt;
}

void convert_one_iteration_source(const TalendComponent& c, std::vector<PipelineNode>& nodes,
                                  std::vector<PipelineEdge>& edges) {
  const auto rows = inline_table_rows(c, {"VALUES", "MAPPING"});
  if (rows.empty()) return;
  std::optional<std::string> prefix;
  Json expressions = Json::object();
  for (const auto& [column, value] : rows) {
    auto read = iteration_column_of(value);
    if (!read || (prefix && *prefix != read->first)) return;
    prefix = read->first;
    expressions[std::string(trim_unicode(column))] = std::string(read->second);
  }
  const std::string& unique = c.uniqueName;
  auto it = std::find_if(nodes.begin(), nodes.end(), [&](const PipelineNode& n) { return n.id == unique; });
  if (it == nodes.end()) return;
  it->data.componentId = "xf.map";
  Json props = Json::object();
  props["expressions"] = std::move(expressions);
  it->data.properties = std::move(props);
  const bool fed = std::any_of(edges.begin(), edges.end(), [&](const PipelineEdge& e) {
    return e.source == *prefix && e.target == unique && e.data && e.data->connectionType == "main";
  });
  if (!fed) edges.push_back(plain_main_edge("rows-" + *prefix + "-" + unique, *prefix, unique));
}

}  // namespace

void convert_java_assignment_chains(const TalendJobModel& model, std::vector<PipelineNode>& nodes,
                                    std::vector<PipelineEdge>& edges, std::vector<ImportIssue>& issues) {
  for (const TalendComponent& c : model.components)
    if (c.componentName.starts_with("tJava")) convert_one_java_component(c, nodes, edges, issues);
}

void convert_iteration_sources(const TalendJobModel& model, std::vector<PipelineNode>& nodes,
                               std::vector<PipelineEdge>& edges) {
  for (const TalendComponent& c : model.components)
    if (c.componentName == "tIterateToFlow") convert_one_iteration_source(c, nodes, edges);
}

void mark_rows_returning_child_jobs(std::vector<PipelineNode>& nodes, const std::vector<PipelineEdge>& edges) {
  std::set<std::string_view> feeding;
  for (const PipelineEdge& e : edges)
    if (e.data && e.data->connectionType == "main") feeding.insert(e.source);
  for (PipelineNode& n : nodes) {
    if (n.data.componentId != "ctl.runjob" || !feeding.contains(n.id)) continue;
    if (!n.data.properties) n.data.properties = Json::object();
    Json& props = n.data.properties->get();
    if (props.is_object()) props["returnsRows"] = true;
  }
}

bool issue_not_java_body_of(const ImportIssue& issue, std::string_view node) {
  const auto* body = issue.as<ImportIssue::JavaBody>();
  return body == nullptr || body->node != node;
}

}  // namespace sorbel
