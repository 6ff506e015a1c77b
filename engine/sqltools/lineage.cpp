#include "engine/sqltools/lineage.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/base/json_text.h"
#include "engine/base/sql_text.h"
#include "engine/base/text.h"
#include "engine/base/unicode_chars.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/run_plans.h"

namespace sorbel {

namespace {

// The parse tree of a stage as DuckDB printed it: a JSON text, or (should the program ever
// print it unquoted) the object itself. Nothing for a missing, unreadable or failed tree.
std::optional<Json> lineage_tree_of_ast(const Json& ast) {
  if (ast.is_object()) return ast;
  if (!ast.is_string()) return std::nullopt;
  auto parsed = parse_json_text(ast.get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string lineage_single_query(std::string_view text) {
  return fmt::format("SELECT json_serialize_sql('{}') AS ast", escape_sql_literal(text));
}

// All texts in one statement, one row per text with its position, so that a 50-stage pipeline
// costs one DuckDB start instead of fifty. json_serialize_sql reports a text that does not parse
// in its result ("error": true) rather than failing the statement, so one bad stage does not
// spoil the batch.
std::string lineage_batch_query(const std::vector<std::string>& texts) {
  std::string sql = "SELECT i, json_serialize_sql(q) AS ast FROM (VALUES ";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) sql += ", ";
    fmt::format_to(std::back_inserter(sql), "({}, '{}')", i, escape_sql_literal(texts[i]));
  }
  sql += ") AS t(i, q) ORDER BY i";
  return sql;
}

// The tree of every text, by position; a text without a usable tree has none.
std::vector<std::optional<Json>> lineage_parse_trees(const EngineContext& ctx,
                                             const std::vector<std::string>& texts) {
  std::vector<std::optional<Json>> trees(texts.size());
  if (texts.empty()) return trees;
  auto rows = duckdb_query_json_rows(ctx, std::nullopt, lineage_batch_query(texts));
  if (rows) {
    for (const JsonValue& row : *rows) {
      const Json& r = *row;
      if (!r.is_object()) continue;
      auto i = r.find("i");
      auto ast = r.find("ast");
      if (i == r.end() || ast == r.end() || !i->is_number_unsigned()) continue;
      auto index = i->get<std::uint64_t>();
      if (index < trees.size() && !trees[index]) trees[index] = lineage_tree_of_ast(*ast);
    }
    return trees;
  }
  // The batch failed as a whole (a text DuckDB refuses to take as a value at all, say): each
  // text on its own, so that only the stage at fault goes without. A cancelled run asks nothing
  // more.
  if (rows.error().kind() == ErrorKind::Cancelled) return trees;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (ctx.cancelled()) break;
    auto one = duckdb_query_json_rows(ctx, std::nullopt, lineage_single_query(texts[i]));
    if (!one || one->empty()) continue;
    const Json& r = *one->front();
    if (!r.is_object()) continue;
    if (auto ast = r.find("ast"); ast != r.end()) trees[i] = lineage_tree_of_ast(*ast);
  }
  return trees;
}

bool lineage_on_path(const std::vector<std::pair<std::string, std::string>>& path,
                     const std::string& node, const std::string& column) {
  return std::any_of(path.begin(), path.end(),
                     [&](const auto& p) { return p.first == node && p.second == column; });
}

}  // namespace

std::optional<std::string> lineage_query_text(std::string_view stage_sql) {
  std::string_view text = trim_unicode(stage_sql);
  while (!text.empty() && text.back() == ';') text = trim_unicode(text.substr(0, text.size() - 1));
  const std::string upper = ascii_upper(text);
  if (upper.starts_with("SELECT") || upper.starts_with("WITH")) return std::string(text);
  if (!upper.starts_with("CREATE")) return std::nullopt;
  auto as = text.find(" AS ");
  if (as == std::string_view::npos) return std::nullopt;
  std::string_view query = trim_unicode(text.substr(as + 4));
  const std::string query_upper = ascii_upper(query);
  if (query_upper.starts_with("SELECT") || query_upper.starts_with("WITH") ||
      query.starts_with("("))
    return std::string(query);
  return std::nullopt;
}

void collect_column_refs(const Json& node, std::vector<ColumnRef>& refs) {
  if (node.is_array()) {
    for (const Json& e : node) collect_column_refs(e, refs);
    return;
  }
  if (!node.is_object()) return;
  auto type = node.find("type");
  if (type == node.end() || !type->is_string() ||
      type->get_ref<const std::string&>() != "COLUMN_REF") {
    for (const Json& v : node) collect_column_refs(v, refs);
    return;
  }
  auto names_it = node.find("column_names");
  if (names_it == node.end() || !names_it->is_array()) return;
  std::vector<std::string> names;
  for (const Json& n : *names_it)
    if (n.is_string()) names.push_back(n.get<std::string>());
  if (names.empty()) return;
  ColumnRef ref;
  ref.column = names.back();
  if (names.size() >= 2) ref.qualifier = names[names.size() - 2];
  if (std::find(refs.begin(), refs.end(), ref) == refs.end()) refs.push_back(std::move(ref));
}

std::vector<SelectColumn> select_columns_of_tree(const Json& tree) {
  std::vector<SelectColumn> columns;
  if (!tree.is_object()) return columns;
  if (auto error = tree.find("error"); error != tree.end() && *error == true) return columns;
  auto statements = tree.find("statements");
  if (statements == tree.end() || !statements->is_array() || statements->empty()) return columns;
  const Json& first = statements->front();
  if (!first.is_object()) return columns;
  auto node = first.find("node");
  if (node == first.end() || !node->is_object()) return columns;
  auto list = node->find("select_list");
  if (list == node->end() || !list->is_array()) return columns;
  std::size_t position = 0;
  for (const Json& item : *list) {
    ++position;
    SelectColumn column;
    collect_column_refs(item, column.refs);
    const Json* alias = nullptr;
    const Json* type = nullptr;
    if (item.is_object()) {
      if (auto a = item.find("alias"); a != item.end()) alias = &*a;
      if (auto t = item.find("type"); t != item.end()) type = &*t;
    }
    if (alias && alias->is_string() && !alias->get_ref<const std::string&>().empty()) {
      column.name = alias->get<std::string>();
    } else if (type && type->is_string() && type->get_ref<const std::string&>() == "COLUMN_REF" &&
               !column.refs.empty()) {
      column.name = column.refs.front().column;
    } else {
      column.name = fmt::format("col{}", position);
    }
    columns.push_back(std::move(column));
  }
  return columns;
}

void push_root_unique(std::vector<RootColumn>& roots, const std::string& node,
                      const std::string& column) {
  RootColumn root{node, column};
  if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(std::move(root));
}

void resolve_column_roots(const std::string& node, const std::string& column,
                          const NodeDerivations& derivations,
                          std::vector<std::pair<std::string, std::string>>& path,
                          std::vector<RootColumn>& roots) {
  if (lineage_on_path(path, node, column)) return;
  auto it = derivations.find(node);
  if (it == derivations.end() || it->second.upstream.empty()) {
    push_root_unique(roots, node, column);
    return;
  }
  const NodeDerivation& d = it->second;
  auto found = std::find_if(d.columns.begin(), d.columns.end(),
                            [&](const SelectColumn& c) { return c.name == column; });
  if (found != d.columns.end() && !found->refs.empty()) {
    path.emplace_back(node, column);
    for (const ColumnRef& ref : found->refs) {
      if (ref.qualifier &&
          std::find(d.upstream.begin(), d.upstream.end(), *ref.qualifier) != d.upstream.end()) {
        resolve_column_roots(*ref.qualifier, ref.column, derivations, path, roots);
      } else if (d.upstream.size() == 1) {
        resolve_column_roots(d.upstream.front(), ref.column, derivations, path, roots);
      } else {
        push_root_unique(roots, node, ref.column);
      }
    }
    path.pop_back();
    return;
  }
  if (d.upstream.size() == 1) {
    path.emplace_back(node, column);
    resolve_column_roots(d.upstream.front(), column, derivations, path, roots);
    path.pop_back();
    return;
  }
  push_root_unique(roots, node, column);
}

ColumnLineage assemble_column_lineage(
    const std::vector<std::pair<std::string, std::string>>& stages,
    const NodeDerivations& derivations) {
  ColumnLineage result;
  for (const auto& [node, component] : stages) {
    auto it = derivations.find(node);
    if (it == derivations.end() || it->second.columns.empty() || result.contains(node)) continue;
    std::vector<std::pair<std::string, std::vector<RootColumn>>> list;
    for (const SelectColumn& c : it->second.columns) {
      std::vector<std::pair<std::string, std::string>> path;
      std::vector<RootColumn> roots;
      resolve_column_roots(node, c.name, derivations, path, roots);
      list.emplace_back(c.name, std::move(roots));
    }
    result.emplace(node, std::move(list));
  }
  for (const auto& [node, component] : stages) {
    if (result.contains(node) || component.starts_with("src.")) continue;
    auto it = derivations.find(node);
    if (it == derivations.end() || it->second.upstream.size() != 1) continue;
    auto up = result.find(it->second.upstream.front());
    if (up == result.end()) continue;
    auto copy = up->second;
    result.emplace(node, std::move(copy));
  }
  return result;
}

Result<ColumnLineage> column_lineage(const EngineContext& ctx, const PipelineDoc& doc) {
  TRY_ASSIGN(RunPlan plan, build_full_plan(doc));

  std::map<std::string, std::vector<std::string>> upstream_of;
  for (const PipelineEdge& e : doc.edges) upstream_of[e.target].push_back(e.source);

  std::vector<std::pair<std::string, std::string>> stages;
  NodeDerivations derivations;
  std::vector<std::string> texts;
  std::vector<std::string> text_nodes;  // the node each text belongs to
  for (const PlanStage& stage : plan.stages) {
    stages.emplace_back(stage.node_id, stage.component_id);
    // A node compiled into several stages keeps the derivation of its first.
    if (derivations.contains(stage.node_id)) continue;
    NodeDerivation d;
    if (auto up = upstream_of.find(stage.node_id); up != upstream_of.end()) d.upstream = up->second;
    derivations.emplace(stage.node_id, std::move(d));
    if (stage.component_id.starts_with("src.")) continue;
    if (auto text = lineage_query_text(stage.sql)) {
      texts.push_back(std::move(*text));
      text_nodes.push_back(stage.node_id);
    }
  }

  auto trees = lineage_parse_trees(ctx, texts);
  for (std::size_t i = 0; i < trees.size(); ++i) {
    if (trees[i]) derivations[text_nodes[i]].columns = select_columns_of_tree(*trees[i]);
  }
  return assemble_column_lineage(stages, derivations);
}

}  // namespace sorbel
