#include "engine/sqltools/lineage.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/unicode_chars.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/engine_context.h"
#include "engine/exec/loop/run_plans.h"
#include "engine/sqltools/schema_detect.h"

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

const std::string* lineage_text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The star item a select-list entry is, if it is one.
std::optional<StarItem> star_item_of(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  const std::string* type = lineage_text_member(item, "type");
  if (!type || *type != "STAR") return std::nullopt;
  StarItem star;
  if (const std::string* relation = lineage_text_member(item, "relation_name"); relation && !relation->empty())
    star.relation = *relation;
  if (auto exclude = item.find("exclude_list"); exclude != item.end() && exclude->is_array())
    for (const Json& name : *exclude)
      if (name.is_string()) star.exclude.push_back(name.get<std::string>());
  if (auto replace = item.find("replace_list"); replace != item.end() && replace->is_array())
    for (const Json& entry : *replace) {
      if (!entry.is_object()) continue;
      const std::string* key = lineage_text_member(entry, "key");
      if (!key) continue;
      std::vector<ColumnRef> refs;
      if (auto value = entry.find("value"); value != entry.end()) collect_column_refs(*value, refs);
      star.replace.emplace_back(*key, std::move(refs));
    }
  // COLUMNS('pattern') or COLUMNS(lambda): which columns it picks is decided when it runs.
  if (auto columns = item.find("columns"); columns != item.end() && *columns == true)
    if (auto expr = item.find("expr"); expr != item.end() && !expr->is_null()) star.pattern = true;
  return star;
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
    if (auto star = star_item_of(item)) {
      column.star = std::move(*star);
      columns.push_back(std::move(column));
      continue;
    }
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

namespace {

void note_gap(std::vector<LineageGap>* gaps, const std::string& node, const std::string& column, std::string reason) {
  if (gaps == nullptr) return;
  LineageGap gap{node, column, std::move(reason)};
  if (std::find(gaps->begin(), gaps->end(), gap) == gaps->end()) gaps->push_back(std::move(gap));
}

}  // namespace

void resolve_column_roots(const std::string& node, const std::string& column,
                          const NodeDerivations& derivations,
                          std::vector<std::pair<std::string, std::string>>& path,
                          std::vector<RootColumn>& roots, std::vector<LineageGap>* gaps) {
  if (lineage_on_path(path, node, column)) return;
  auto it = derivations.find(node);
  if (it == derivations.end() || it->second.upstream.empty()) {
    // A root is a column its node yields: one a source is known not to have is no root.
    if (it != derivations.end() && it->second.yields &&
        std::none_of(it->second.yields->begin(), it->second.yields->end(),
                     [&](const std::string& name) { return iequals_ascii(name, column); })) {
      note_gap(gaps, node, column, fmt::format("{} has no column {}", node, column));
      return;
    }
    push_root_unique(roots, node, column);
    return;
  }
  const NodeDerivation& d = it->second;
  auto found = std::find_if(d.columns.begin(), d.columns.end(),
                            [&](const SelectColumn& c) { return c.name == column; });
  if (found != d.columns.end()) {
    // A column the query makes up (a literal, a function of nothing) reads nothing: no roots.
    path.emplace_back(node, column);
    for (const ColumnRef& ref : found->refs) {
      if (ref.qualifier &&
          std::find(d.upstream.begin(), d.upstream.end(), *ref.qualifier) != d.upstream.end()) {
        resolve_column_roots(*ref.qualifier, ref.column, derivations, path, roots, gaps);
      } else if (d.upstream.size() == 1) {
        resolve_column_roots(d.upstream.front(), ref.column, derivations, path, roots, gaps);
      } else {
        note_gap(gaps, node, ref.column, "the column could come from any of its inputs");
      }
    }
    path.pop_back();
    return;
  }
  if (d.upstream.size() == 1) {
    path.emplace_back(node, column);
    resolve_column_roots(d.upstream.front(), column, derivations, path, roots, gaps);
    path.pop_back();
    return;
  }
  note_gap(gaps, node, column, "the column could come from any of its inputs");
}

ColumnLineage assemble_column_lineage(
    const std::vector<std::pair<std::string, std::string>>& stages,
    const NodeDerivations& derivations, std::vector<LineageGap>* gaps) {
  ColumnLineage result;
  for (const auto& [node, component] : stages) {
    auto it = derivations.find(node);
    if (it == derivations.end() || it->second.columns.empty() || result.contains(node)) continue;
    std::vector<std::pair<std::string, std::vector<RootColumn>>> list;
    for (const SelectColumn& c : it->second.columns) {
      std::vector<std::pair<std::string, std::string>> path;
      std::vector<RootColumn> roots;
      resolve_column_roots(node, c.name, derivations, path, roots, gaps);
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

namespace {

bool lineage_is_source(std::string_view component) { return component.starts_with("src."); }

bool lineage_has_star(const NodeDerivation& d) {
  return std::any_of(d.columns.begin(), d.columns.end(), [](const SelectColumn& c) { return c.star.has_value(); });
}

// The nodes `id` reads from, directly or further up.
void lineage_ancestors(const std::string& id, const NodeDerivations& derivations, std::set<std::string>& seen) {
  auto it = derivations.find(id);
  if (it == derivations.end()) return;
  for (const std::string& up : it->second.upstream)
    if (seen.insert(up).second) lineage_ancestors(up, derivations, seen);
}

// The upstream relations a star item stands for: the one it names (by node id or SQL name),
// the only upstream when the name is the SQL's own ("input", an alias), or every upstream.
std::vector<std::string> star_relations(const StarItem& star, const NodeDerivation& d,
                                        const std::map<std::string, const PipelineNode*>& nodes) {
  if (!star.relation) return d.upstream;
  for (const std::string& up : d.upstream) {
    if (iequals_ascii(up, *star.relation)) return {up};
    auto node = nodes.find(up);
    if (node != nodes.end() && node->second->data.alias && iequals_ascii(trim_view(*node->second->data.alias), *star.relation))
      return {up};
  }
  if (d.upstream.size() == 1) return d.upstream;
  return {};
}

// Each star item replaced by the columns it stands for, in plan order, so that a star over a
// star is expanded too. A node whose star cannot be expanded keeps no columns.
Result<void> expand_star_items(const EngineContext& ctx, const PipelineDoc& doc,
                               const std::vector<std::pair<std::string, std::string>>& stages,
                               NodeDerivations& derivations) {
  std::map<std::string, const PipelineNode*> nodes;
  for (const PipelineNode& n : doc.nodes) nodes.emplace(n.id, &n);
  // The columns each node is known to yield.
  std::map<std::string, std::vector<std::string>> outputs;
  for (const auto& [id, component] : stages) {
    if (!lineage_is_source(component) || outputs.contains(id)) continue;
    auto node = nodes.find(id);
    if (node == nodes.end() || !node->second->data.schema || node->second->data.schema->empty()) continue;
    std::vector<std::string>& names = outputs[id];
    for (const Column& c : *node->second->data.schema) names.push_back(c.name);
  }

  // The sources a star reaches without a declared schema are read for their columns.
  std::set<std::string> above_stars;
  for (const auto& [id, d] : derivations)
    if (lineage_has_star(d)) lineage_ancestors(id, derivations, above_stars);
  std::set<std::string> described;
  for (const auto& [id, component] : stages) {
    if (!lineage_is_source(component) || outputs.contains(id) || !above_stars.contains(id) ||
        !described.insert(id).second)
      continue;
    auto node = nodes.find(id);
    const Json no_properties = Json::object();
    const Json& props = node != nodes.end() && node->second->data.properties ? **node->second->data.properties
                                                                             : no_properties;
    auto columns = describe_source_columns(ctx, component.substr(4), props);
    if (!columns) continue;  // read by its own connector: known only once it runs
    if (!*columns) {
      if (ctx.cancelled()) return std::unexpected(std::move(*columns).error());
      return query_error(fmt::format("node '{}' ({}): the source could not be read, so the columns it passes on are "
                                     "unknown: {}",
                                     id, component, columns->error().message()));
    }
    std::vector<std::string>& names = outputs[id];
    for (const Column& c : **columns) names.push_back(c.name);
  }

  std::set<std::string> expanded_nodes;
  for (const auto& [id, component] : stages) {
    if (lineage_is_source(component) || !expanded_nodes.insert(id).second) continue;
    auto it = derivations.find(id);
    if (it == derivations.end()) continue;
    NodeDerivation& d = it->second;
    if (d.columns.empty()) {
      // Nothing derived: a node of one input passes that input's columns on.
      if (d.upstream.size() == 1)
        if (auto up = outputs.find(d.upstream.front()); up != outputs.end()) outputs[id] = up->second;
      continue;
    }
    std::vector<SelectColumn> columns;
    bool known = true;
    auto taken = [&columns](const std::string& name) {
      return std::any_of(columns.begin(), columns.end(), [&](const SelectColumn& c) { return iequals_ascii(c.name, name); });
    };
    for (SelectColumn& item : d.columns) {
      if (!item.star) {
        columns.push_back(std::move(item));
        continue;
      }
      const StarItem& star = *item.star;
      const std::vector<std::string> relations = star_relations(star, d, nodes);
      if (star.pattern || relations.empty()) known = false;
      for (const std::string& relation : relations) {
        auto up = outputs.find(relation);
        if (up == outputs.end()) {
          known = false;
          break;
        }
        for (const std::string& name : up->second) {
          if (taken(name) || std::any_of(star.exclude.begin(), star.exclude.end(),
                                         [&](const std::string& x) { return iequals_ascii(x, name); }))
            continue;
          SelectColumn column{name, {ColumnRef{name, relation}}, std::nullopt};
          for (const auto& [replaced, refs] : star.replace)
            if (iequals_ascii(replaced, name)) column.refs = refs;
          columns.push_back(std::move(column));
        }
      }
      if (!known) break;
    }
    if (!known) {
      d.columns.clear();
      continue;
    }
    d.columns = std::move(columns);
    std::vector<std::string>& names = outputs[id];
    for (const SelectColumn& c : d.columns) names.push_back(c.name);
  }
  // What the sources are known to yield bounds what may be rooted in them.
  for (const auto& [id, component] : stages)
    if (lineage_is_source(component))
      if (auto known = outputs.find(id); known != outputs.end())
        if (auto it = derivations.find(id); it != derivations.end()) it->second.yields = known->second;
  return {};
}

}  // namespace

Result<ColumnLineage> column_lineage(const EngineContext& ctx, const PipelineDoc& doc) {
  TRY_ASSIGN(LineageReport report, column_lineage_report(ctx, doc));
  return std::move(report.lineage);
}

Result<LineageReport> column_lineage_report(const EngineContext& ctx, const PipelineDoc& doc) {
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
  TRY(expand_star_items(ctx, doc, stages, derivations));
  LineageReport report;
  // A node whose SQL was asked for its columns and said nothing that could be read.
  for (const std::string& node : text_nodes)
    if (derivations[node].columns.empty())
      note_gap(&report.gaps, node, "*", fmt::format("{}: its columns cannot be told without running it", node));
  report.lineage = assemble_column_lineage(stages, derivations, &report.gaps);
  return report;
}

}  // namespace sorbel
