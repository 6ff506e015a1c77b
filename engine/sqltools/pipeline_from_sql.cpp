#include "engine/sqltools/pipeline_from_sql.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/doc/node_props.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/base/text.h"

namespace sorbel {
namespace {

constexpr std::string_view kRecursiveReason =
    "it uses WITH RECURSIVE, which cannot be split into steps";

const Json* path(const Json& value, std::initializer_list<std::string_view> keys) {
  const Json* at = &value;
  for (auto key : keys) {
    at = find_prop(*at, key);
    if (!at) return nullptr;
  }
  return at;
}

const Json* cte_list(const Json& node) {
  const Json* list = path(node, {"cte_map", "map"});
  return list && list->is_array() ? list : nullptr;
}

bool has_recursive_cte(const Json& value) {
  if (value.is_object()) {
    if (const Json* type = find_prop(value, "type"); type && *type == "RECURSIVE_CTE_NODE")
      return true;
    for (const auto& [key, child] : value.items())
      if (has_recursive_cte(child)) return true;
  } else if (value.is_array()) {
    for (const auto& child : value)
      if (has_recursive_cte(child)) return true;
  }
  return false;
}

bool ends_with_ascii_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  std::string_view tail = text.substr(text.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
    return ascii_lower(a) == b;
  });
}

// A name DuckDB reads as a file (a path, a URL or a data file), not as a table.
bool is_file_read(std::string_view name) {
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("://") != std::string_view::npos)
    return true;
  for (std::string_view ext : {".csv", ".tsv", ".parquet", ".json", ".jsonl", ".ndjson", ".xlsx"})
    if (ends_with_ascii_ci(name, ext)) return true;
  return false;
}

void walk_table_refs(const Json& value, bool is_root, std::set<std::string>& found,
                     std::set<std::string>& nested_ctes) {
  if (value.is_array()) {
    for (const auto& child : value) walk_table_refs(child, false, found, nested_ctes);
    return;
  }
  if (!value.is_object()) return;
  if (!is_root) {
    if (const Json* list = cte_list(value)) {
      for (const auto& entry : *list)
        if (const Json* key = find_prop(entry, "key"); key && key->is_string())
          nested_ctes.insert(key->get<std::string>());
    }
  }
  if (const Json* type = find_prop(value, "type"); type && *type == "BASE_TABLE") {
    if (const Json* name = find_prop(value, "table_name"); name && name->is_string())
      found.insert(name->get<std::string>());
  }
  for (const auto& [key, child] : value.items()) walk_table_refs(child, false, found, nested_ctes);
}

// The tables a query node reads, without the names that its nested WITH lists define and
// without file reads.
std::set<std::string> table_refs(const Json& node) {
  std::set<std::string> found;
  std::set<std::string> nested_ctes;
  walk_table_refs(node, true, found, nested_ctes);
  std::set<std::string> out;
  for (const auto& name : found)
    if (!nested_ctes.contains(name) && !is_file_read(name)) out.insert(name);
  return out;
}

// Node ids: ASCII letters and digits stay, every other character becomes one "_".
std::string sanitize(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else if ((c & 0xC0) != 0x80) {  // continuation bytes belong to the character already counted
      out.push_back('_');
    }
  }
  return out;
}

Result<Json> read_ast(const EngineContext& ctx, std::string_view sql) {
  TRY_ASSIGN(auto rows, duckdb_query_json_rows(ctx, std::nullopt,
                                               fmt::format("SELECT json_serialize_sql('{}') AS ast",
                                                           escape_sql_literal(sql))));
  const Json* ast = rows.empty() ? nullptr : find_prop(rows.front().get(), "ast");
  if (!ast || ast->is_null()) return query_error("from sql: no AST returned");
  if (!ast->is_string()) return *ast;
  // Parsed without a nesting limit: the tree of an ordinary query (a long chain of operators)
  // goes deeper than the limit that guards document files.
  try {
    return Json::parse(ast->get_ref<const std::string&>());
  } catch (const Json::exception& e) {
    return query_error(fmt::format("from sql: parse AST: {}", e.what()));
  }
}

Result<void> print_steps_back(const EngineContext& ctx, std::vector<FromSqlStep>& steps,
                              std::vector<std::string>& sql_out) {
  std::string script;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    Json statement = Json::object();
    statement["node"] = steps[i].node.get();
    statement["named_param_map"] = Json::array();
    Json tree = Json::object();
    tree["error"] = false;
    tree["statements"] = Json::array({std::move(statement)});
    if (i > 0) script += " UNION ALL ";
    script += fmt::format("SELECT {} AS i, json_deserialize_sql('{}') AS sql", i,
                          escape_sql_literal(json_to_compact(tree)));
  }
  script += " ORDER BY i";
  TRY_ASSIGN(auto rows, duckdb_query_json_rows(ctx, std::nullopt, script));
  sql_out.assign(steps.size(), std::string());
  for (const auto& row : rows) {
    const Json* i = find_prop(row.get(), "i");
    const Json* sql = find_prop(row.get(), "sql");
    if (!i || !sql || !i->is_number_integer() || !sql->is_string()) continue;
    auto index = i->get<std::int64_t>();
    if (index < 0 || static_cast<std::uint64_t>(index) >= steps.size()) continue;
    sql_out[static_cast<std::size_t>(index)] = sql->get<std::string>();
  }
  for (const auto& sql : sql_out)
    if (sql.empty()) return query_error("from sql: a step could not be turned back into SQL");
  return {};
}

Json position(std::uint64_t level, std::map<std::uint64_t, std::uint64_t>& placed) {
  std::uint64_t k = placed[level]++;
  Json p = Json::object();
  p["x"] = 60 + 300 * level;
  p["y"] = 60 + 160 * k;
  return p;
}

Json build_document(const FromSqlPlan& plan, const std::vector<std::string>& step_sql) {
  Json nodes = Json::array();
  Json edges = Json::array();
  std::map<std::uint64_t, std::uint64_t> placed;  // nodes already at each level

  for (const auto& name : plan.sources) {
    Json data = Json::object();
    data["label"] = fmt::format("{} (set the source)", name);
    data["componentId"] = "src.duckdb";
    data["alias"] = name;
    data["properties"] = Json{{"tableName", name}};
    Json node = Json::object();
    node["id"] = "src_" + sanitize(name);
    node["type"] = "source";
    node["position"] = position(0, placed);
    node["data"] = std::move(data);
    nodes.push_back(std::move(node));
  }

  std::map<std::string, std::uint64_t> step_levels;  // named steps placed so far
  for (std::size_t s = 0; s < plan.steps.size(); ++s) {
    const FromSqlStep& step = plan.steps[s];
    std::uint64_t highest = 0;
    for (const auto& dep : step.dependencies) {
      if (plan.sources.contains(dep)) continue;  // level 0
      if (auto it = step_levels.find(dep); it != step_levels.end())
        highest = std::max(highest, it->second);
    }
    const std::uint64_t level = highest + 1;
    if (step.name) step_levels[*step.name] = level;

    const std::string id = step.name ? "step_" + sanitize(*step.name) : std::string("result");
    Json data = Json::object();
    data["label"] = step.name ? *step.name : std::string("Result");
    data["componentId"] = "code.sql";
    data["properties"] = Json{{"sql", step_sql[s]}, {"rawSql", true}};
    if (step.name) {
      data["alias"] = *step.name;
    } else if (plan.keptWhole) {
      data["subtitle"] = fmt::format("Kept as one step: {}", *plan.keptWhole);
    }
    Json node = Json::object();
    node["id"] = id;
    node["type"] = "transform";
    node["position"] = position(level, placed);
    node["data"] = std::move(data);
    nodes.push_back(std::move(node));

    if (step.dependencies.empty()) continue;
    // The data flows in from the step defined last among those it reads; the others only
    // have to run first.
    std::optional<std::string> primary;
    for (const auto& other : plan.steps)
      if (other.name && step.dependencies.contains(*other.name)) primary = *other.name;
    if (!primary) primary = *step.dependencies.begin();
    for (const auto& dep : step.dependencies) {
      std::string source = (plan.sources.contains(dep) ? "src_" : "step_") + sanitize(dep);
      Json edge = Json::object();
      edge["id"] = fmt::format("e_{}_{}", source, id);
      edge["source"] = source;
      edge["target"] = id;
      edge["sourceHandle"] = "main";
      edge["targetHandle"] = "main";
      edge["type"] = "sorbel";
      edge["data"] = Json{{"connectionType", dep == *primary ? "main" : "on-component-ok"}};
      edges.push_back(std::move(edge));
    }
  }
  Json doc = Json::object();
  doc["nodes"] = std::move(nodes);
  doc["edges"] = std::move(edges);
  return doc;
}

}  // namespace

FromSqlPlan split_sql_query(const Json& query) {
  FromSqlPlan plan;
  std::vector<std::pair<std::string, const Json*>> ctes;
  std::set<std::string> cte_names;
  if (const Json* list = cte_list(query)) {
    for (const auto& entry : *list) {
      const Json* key = find_prop(entry, "key");
      const Json* node = path(entry, {"value", "query", "node"});
      if (!key || !key->is_string() || !node) continue;
      ctes.emplace_back(key->get<std::string>(), node);
      cte_names.insert(key->get<std::string>());
    }
  }

  if (has_recursive_cte(query)) {
    plan.keptWhole = std::string(kRecursiveReason);
    for (const auto& name : table_refs(query))
      if (!cte_names.contains(name)) plan.sources.insert(name);
    plan.steps.push_back(FromSqlStep{std::nullopt, JsonValue(query), plan.sources});
    return plan;
  }

  for (const auto& [name, node] : ctes) {
    FromSqlStep step{name, JsonValue(*node), table_refs(*node)};
    step.dependencies.erase(name);
    for (const auto& dep : step.dependencies)
      if (!cte_names.contains(dep)) plan.sources.insert(dep);
    plan.steps.push_back(std::move(step));
  }
  Json final_query = query;
  if (final_query.is_object() && final_query.contains("cte_map") &&
      final_query["cte_map"].is_object())
    final_query["cte_map"]["map"] = Json::array();
  std::set<std::string> deps = table_refs(final_query);
  for (const auto& dep : deps)
    if (!cte_names.contains(dep)) plan.sources.insert(dep);
  plan.steps.push_back(
      FromSqlStep{std::nullopt, JsonValue(std::move(final_query)), std::move(deps)});
  return plan;
}

Result<SqlPipeline> pipeline_from_sql(const EngineContext& ctx, std::string_view sql) {
  TRY_ASSIGN(Json tree, read_ast(ctx, sql));
  if (const Json* error = find_prop(tree, "error"); error && *error == true) {
    const Json* message = find_prop(tree, "error_message");
    return query_error(
        fmt::format("the SQL could not be read: {}", message && message->is_string()
                                                         ? message->get<std::string>()
                                                         : std::string("it did not parse")));
  }
  const Json* statements = find_prop(tree, "statements");
  std::size_t count = statements && statements->is_array() ? statements->size() : 0;
  if (count != 1)
    return query_error(fmt::format("paste one SELECT; this has {} statements", count));
  const Json* query = find_prop(statements->front(), "node");
  if (!query || query->is_null()) return query_error("the SQL has no query in it");

  FromSqlPlan plan = split_sql_query(*query);
  std::vector<std::string> step_sql;
  TRY(print_steps_back(ctx, plan.steps, step_sql));
  return SqlPipeline{JsonValue(build_document(plan, step_sql)), plan.keptWhole};
}

}  // namespace sorbel
