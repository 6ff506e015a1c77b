#include "engine/plan/plan_builder.h"
#include "engine/plan/watermark_pushdown.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/base/sql/text.h"
#include "engine/context/engine_settings.h"
#include "engine/doc/node_props.h"
#include "engine/plan/compile_helpers.h"
#include "engine/plan/compilers/node_compiler.h"
#include "engine/plan/layers/object_store_compiler.h"
#include "engine/plan/plan_branches.h"
#include "engine/plan/plan_cache.h"
#include "engine/plan/plan_rewrites.h"
#include "engine/plan/plan_columns.h"
#include "engine/plan/plan_policy.h"
#include "engine/base/text.h"

namespace sorbel {
namespace {

using NodeIndex = std::unordered_map<std::string, const PipelineNode*>;  // a later duplicate wins

NodeIndex index_nodes(const PipelineDoc& doc) {
  NodeIndex index;
  for (const auto& node : doc.nodes) index[node.id] = &node;
  return index;
}

// The trimmed text when it is present, not blank, and not just `other` in another letter case.
std::optional<std::string> str_if_not(const std::optional<std::string>& text, std::string_view other) {
  if (!text) return std::nullopt;
  std::string_view t = trim_view(*text);
  if (t.empty() || iequals_ascii(t, other)) return std::nullopt;
  return std::string(t);
}

bool is_data_flow_edge(const PipelineEdge& edge) {
  if (!edge.data) return true;
  const std::string& t = edge.data->connectionType;
  return t == "main" || t == "lookup" || t == "reject" || t == "filter";
}

// The relation a consumer reads from `node_id` through output port `port`.
std::string port_relation_name(const std::string& node_id, const std::optional<std::string>& port) {
  if (!port || port->empty()) return node_id;
  if (*port == "reject") return node_id + "__reject";
  if (port->starts_with("case_") || *port == "default") return node_id + "__" + *port;
  return node_id;
}

bool is_attached_database_source(std::string_view component) {
  static constexpr std::string_view kAttached[] = {
      "src.postgres", "src.cockroach", "src.pgvector", "src.redshift",
      "src.mysql",    "src.mariadb",   "src.motherduck", "src.bigquery",
      "src.quack",    "src.ducklake",  "src.iceberg",  "src.delta"};
  return std::find(std::begin(kAttached), std::end(kAttached), component) != std::end(kAttached);
}

// Every SQL name (a node's alias that is not just its id) must be unique and must not name
// another node's relation. DuckDB matches identifiers without regard to letter case, so the
// comparisons ignore ASCII case: an alias "Orders" would otherwise replace the relation of a
// node whose id is "orders".
Result<void> check_sql_names(const PipelineDoc& doc) {
  std::map<std::string, const PipelineNode*> id_by_folded;
  std::unordered_map<std::string_view, const PipelineNode*> by_id;  // the first node of each id
  for (const auto& node : doc.nodes) {
    by_id.emplace(node.id, &node);
    id_by_folded.emplace(ascii_lower(node.id), &node);
  }
  // Relations of other output ports ("x__reject", "x__case_1", ...) that later nodes read.
  std::map<std::string, std::pair<const PipelineNode*, std::string>> port_relations;
  for (const auto& edge : doc.edges) {
    if (!is_data_flow_edge(edge)) continue;
    std::string relation = port_relation_name(edge.source, edge.sourceHandle);
    if (relation == edge.source) continue;
    auto source = by_id.find(edge.source);
    if (source == by_id.end()) continue;
    port_relations.emplace(ascii_lower(relation), std::make_pair(source->second, relation));
  }
  std::set<std::string> seen_names;  // folded
  for (const auto& node : doc.nodes) {
    auto name = str_if_not(node.data.alias, node.id);
    if (!name) continue;
    if (by_id.contains(*name)) {
      return config_error(fmt::format(
          "Node '{}' has SQL name '{}', which is already another node's id. Pick a different name.",
          node.data.label, *name));
    }
    std::string folded = ascii_lower(*name);
    if (auto it = id_by_folded.find(folded); it != id_by_folded.end() && it->second != &node) {
      const PipelineNode& other = *it->second;
      return config_error(fmt::format(
          "Node '{}' ({}) has SQL name '{}', which DuckDB reads as the id of node '{}' ({}): it "
          "would replace that node's relation. Pick a different name.",
          node.data.label, node.id, *name, other.data.label, other.id));
    }
    if (auto it = port_relations.find(folded); it != port_relations.end()) {
      const PipelineNode& other = *it->second.first;
      return config_error(fmt::format(
          "Node '{}' ({}) has SQL name '{}', which DuckDB reads as the relation '{}' of node '{}' "
          "({}): it would replace that relation. Pick a different name.",
          node.data.label, node.id, *name, it->second.second, other.data.label, other.id));
    }
    if (!seen_names.insert(folded).second) {
      return config_error(fmt::format(
          "SQL name '{}' is used by more than one node. Each node's SQL name must be unique.", *name));
    }
  }
  return {};
}

// Each node id names one node: two nodes with one id would share a relation, and every edge
// and input that names it would be ambiguous.
Result<void> check_unique_node_ids(const PipelineDoc& doc) {
  std::map<std::string_view, const PipelineNode*> seen;
  for (const auto& node : doc.nodes) {
    auto [it, fresh] = seen.emplace(node.id, &node);
    if (fresh) continue;
    return config_error(fmt::format(
        "duplicate node id '{}': nodes '{}' and '{}' both have it. Give each node an id of its own "
        "(and point the edges at the one each means).",
        node.id, it->second->data.label, node.data.label));
  }
  return {};
}

// A data-flow edge must join two nodes of the pipeline; one that names a missing node would
// otherwise be read as an input relation of that name.
Result<void> check_edge_ends(const PipelineDoc& doc, const NodeIndex& nodes) {
  for (const auto& edge : doc.edges) {
    if (!is_data_flow_edge(edge)) continue;
    if (!nodes.contains(edge.source))
      return config_error(fmt::format("edge '{}' comes from node '{}', which does not exist", edge.id,
                                      edge.source));
    if (!nodes.contains(edge.target))
      return config_error(fmt::format("edge '{}' goes to node '{}', which does not exist", edge.id,
                                      edge.target));
  }
  return {};
}

// A data-flow edge goes into an input port its target's component has: an edge into a port the
// component lacks carries rows that no builder reads, which would vanish from the run.
Result<void> check_edge_ports(const PipelineDoc& doc, const NodeIndex& nodes) {
  for (const auto& edge : doc.edges) {
    if (!is_data_flow_edge(edge)) continue;
    auto target = nodes.find(edge.target);
    if (target == nodes.end()) continue;
    const std::string component = component_of(*target->second);
    const std::string port = edge.targetHandle && !edge.targetHandle->empty() ? *edge.targetHandle : "main";
    // The main input is read by every builder that reads one, sources too (src.xml takes the
    // documents an upstream names): only another port can be one the component lacks.
    if (port == "main") continue;
    if (component.empty() || accepts_input_port(component, port)) continue;
    std::vector<std::string> ids;
    for (const CatalogInputPort& listed : catalog_input_ports(component).value_or(std::vector<CatalogInputPort>{}))
      ids.push_back(fmt::format("\"{}\"", listed.id));
    const std::string has = ids.empty() ? fmt::format("{} takes no input", component)
                                        : fmt::format("{} takes the input ports {}", component, fmt::join(ids, ", "));
    return config_error(fmt::format(
        "edge '{}' from '{}' goes into the input port \"{}\" of {}, which {} does not have, so its rows would "
        "not be read; {} (an edge's targetHandle)",
        edge.id, edge.source, port, node_display_name(*target->second), component, has));
  }
  return {};
}

// Kahn's algorithm, always taking the greatest ready id (byte order), so that the order is the
// same on every build of the same document.
Result<std::vector<std::string>> run_order(const PipelineDoc& doc) {
  std::map<std::string, std::uint64_t> in_degree;
  for (const auto& node : doc.nodes) in_degree.emplace(node.id, 0);
  std::map<std::string, std::vector<std::string>> adjacency;
  for (const auto& edge : doc.edges) {
    auto target = in_degree.find(edge.target);
    if (!in_degree.contains(edge.source) || target == in_degree.end()) continue;
    adjacency[edge.source].push_back(edge.target);
    ++target->second;
  }
  std::priority_queue<std::string> ready;  // top = greatest id
  for (const auto& [id, degree] : in_degree) {
    if (degree == 0) ready.push(id);
  }
  std::vector<std::string> order;
  while (!ready.empty()) {
    std::string id = ready.top();
    ready.pop();
    if (auto adj = adjacency.find(id); adj != adjacency.end()) {
      for (const auto& target : adj->second) {
        if (--in_degree[target] == 0) ready.push(target);
      }
    }
    order.push_back(std::move(id));
  }
  if (order.size() < doc.nodes.size()) {
    return config_error("Pipeline contains a cycle in the data-flow edges");
  }
  return order;
}

void collect_inputs(const NodeIndex& nodes, const std::vector<const PipelineEdge*>& data_edges,
                    PlanGraph& g) {
  std::set<std::string> reject_outputs_in_use;
  for (const auto* edge : data_edges) {
    if (edge->sourceHandle == "reject" || edge->sourceHandle == "filter") {
      reject_outputs_in_use.insert(edge->source);
    }
  }
  std::set<std::string> upsert_nodes;
  for (const auto& [id, node] : nodes) {
    auto mode = json_get_string(node_props(*node), "mode");
    if (mode && iequals_ascii(*mode, "upsert")) upsert_nodes.insert(id);
  }

  for (const auto* edge : data_edges) {
    std::string port =
        edge->targetHandle && !edge->targetHandle->empty() ? *edge->targetHandle : "main";
    bool main_port = port == "main";
    if (main_port) {
      if (reject_outputs_in_use.contains(edge->target)) g.reject_feeders.insert(edge->source);
      g.first_main_source.emplace(edge->target, edge->source);
    }

    const PipelineNode* source = nullptr;
    if (auto it = nodes.find(edge->source); it != nodes.end()) source = it->second;
    std::string source_component = source ? component_of(*source) : std::string();

    std::string relation = port_relation_name(edge->source, edge->sourceHandle);
    // A pure-SQL code node creates its relation under its alias, not its id.
    if (relation == edge->source && source &&
        (source_component == "code.sql" || source_component == "code.sqltemplate")) {
      const Json& props = node_props(*source);
      auto pure = props.is_object() ? props.find("pureSql") : props.end();
      if (props.is_object() && pure != props.end() && *pure == true && source->data.alias) {
        std::string alias(trim_view(*source->data.alias));
        if (!alias.empty() && alias != edge->source) relation = alias;
      }
    }

    std::uint64_t weight = 1;
    if (main_port &&
        (reject_outputs_in_use.contains(edge->target) || upsert_nodes.contains(edge->target)) &&
        !is_attached_database_source(source_component)) {
      weight = 2;
    }
    g.consumer_counts[relation] += weight;
    g.inputs[edge->target][port].push_back(std::move(relation));
  }
}

// Column sets (kept for the per-node checks of the compile loop) and data contracts.
Result<void> infer_column_sets_and_check_contracts(const NodeIndex& nodes,
                                                   const std::vector<const PipelineEdge*>& data_edges,
                                                   PlanGraph& g) {
  g.column_sets = infer_column_sets(g.run_order, nodes, g.inputs);
  return check_contracts(g.run_order, nodes, data_edges, g.column_sets);
}

// Parallel branches: their nodes leave this plan and run as pipelines of their own.
Result<void> plan_branches(const PipelineDoc& doc, const NodeIndex& nodes,
                           const std::vector<const PipelineEdge*>& data_edges, PlanGraph& g) {
  TRY_ASSIGN(ParallelBranches branches, plan_parallel_branches(doc, data_edges, nodes));
  g.parallel_members = std::move(branches.members);
  g.parallelize = std::move(branches.by_node);
  return {};
}

// Per-node column reference and input port checks.
Result<void> check_node_columns_and_ports(const PipelineNode& node, const PlanGraph& g) {
  static const NodeInputs kNoInputs;
  auto inputs = g.inputs.find(node.id);
  const NodeInputs& in = inputs == g.inputs.end() ? kNoInputs : inputs->second;
  TRY(check_column_references(node, in, g.column_sets));
  return check_input_ports(node, in);
}


std::vector<std::string> terminal_outputs(const std::vector<const PipelineEdge*>& data_edges,
                                          const PlanGraph& g) {
  std::set<std::string> feeds_outside;
  for (const auto* edge : data_edges) {
    if (!g.parallel_members.contains(edge->target)) feeds_outside.insert(edge->source);
  }
  std::vector<std::string> outputs;
  for (const auto& id : g.run_order) {
    if (!g.parallel_members.contains(id) && !feeds_outside.contains(id)) outputs.push_back(id);
  }
  return outputs;
}

// The node whose declared schema each node sees up its chain of first "main" inputs: the
// nearest one declaring a non-empty schema, within kMaxSchemaHops steps; a node with none is
// absent. Worked out once for the whole graph in run order (an upstream node comes first), so
// that a long chain costs one step per node instead of a walk per node.
using UpstreamSchemas = std::unordered_map<std::string, const PipelineNode*>;

// 513 steps, not 512: the bound only stops a walk round a malformed chain.
constexpr std::uint64_t kMaxSchemaHops = 513;

UpstreamSchemas upstream_schemas(const NodeIndex& nodes, const PlanGraph& g) {
  struct Nearest {
    const PipelineNode* node = nullptr;  // null: none up the chain
    std::uint64_t hops = 0;
  };
  std::unordered_map<std::string_view, Nearest> nearest;
  nearest.reserve(g.run_order.size());
  UpstreamSchemas out;
  for (const auto& id : g.run_order) {
    Nearest found;
    if (auto up = g.first_main_source.find(id); up != g.first_main_source.end()) {
      const std::string& source = up->second;
      auto node = nodes.find(source);
      if (node != nodes.end() && node->second->data.schema && !node->second->data.schema->empty()) {
        found = {node->second, 1};
      } else if (auto further = nearest.find(source); further != nearest.end() && further->second.node) {
        found = {further->second.node, further->second.hops + 1};
      }
    }
    nearest.emplace(id, found);
    if (found.node && found.hops <= kMaxSchemaHops) out.emplace(id, found.node);
  }
  return out;
}

std::vector<std::string> schema_names(const PipelineNode& node) {
  std::vector<std::string> names;
  if (!node.data.schema) return names;
  names.reserve(node.data.schema->size());
  for (const auto& column : *node.data.schema) names.push_back(column.name);
  return names;
}

}  // namespace

Result<PlanGraph> analyze_plan_graph(const PipelineDoc& doc) {
  TRY(check_unique_node_ids(doc));
  NodeIndex nodes = index_nodes(doc);
  TRY(check_edge_ends(doc, nodes));
  TRY(check_edge_ports(doc, nodes));
  TRY(check_sql_names(doc));
  std::vector<const PipelineEdge*> data_edges;
  for (const auto& edge : doc.edges) {
    if (is_data_flow_edge(edge)) data_edges.push_back(&edge);
  }
  PlanGraph g;
  TRY_ASSIGN(g.run_order, run_order(doc));
  collect_inputs(nodes, data_edges, g);
  TRY(infer_column_sets_and_check_contracts(nodes, data_edges, g));
  TRY(plan_branches(doc, nodes, data_edges, g));
  g.outputs = terminal_outputs(data_edges, g);
  return g;
}

std::vector<std::string> upstream_schema_names(const PipelineDoc& doc, const PlanGraph& g,
                                               const std::string& node_id) {
  const UpstreamSchemas schemas = upstream_schemas(index_nodes(doc), g);
  auto it = schemas.find(node_id);
  return it == schemas.end() ? std::vector<std::string>{} : schema_names(*it->second);
}

Result<RunPlan> build_plan(const PipelineDoc& doc, bool whole_pipeline) {
  TRY_ASSIGN(PlanGraph g, analyze_plan_graph(doc));
  NodeIndex nodes = index_nodes(doc);
  const UpstreamSchemas schemas = upstream_schemas(nodes, g);

  RunPlan plan;
  plan.stages.reserve(g.run_order.size());
  static const NodeInputs kNoInputs;
  std::map<std::string, std::uint64_t> view_depths;
  auto upstream_of = [&](const std::string& id) {
    auto it = schemas.find(id);
    return it == schemas.end() ? std::vector<std::string>{} : schema_names(*it->second);
  };
  for (const auto& id : g.run_order) {
    auto it = nodes.find(id);
    if (it == nodes.end()) return config_error(fmt::format("Unknown node: {}", id));
    const PipelineNode& node = *it->second;
    if (!node.data.componentId || trim_view(*node.data.componentId).empty()) {
      // An imported job's placeholder says which of the job's components it stands for.
      constexpr std::string_view kPlaceholder = " (unmapped)";
      if (node.data.label.ends_with(kPlaceholder))
        return config_error(fmt::format(
            "Node '{}' has no componentId; can't execute: it stands for the job's {}, which was imported as a "
            "placeholder. Replace it by a catalog component",
            id, node.data.label.substr(0, node.data.label.size() - kPlaceholder.size())));
      return config_error(fmt::format("Node '{}' has no componentId; can't execute", id));
    }
    if (node.data.disabled.value_or(false) || g.parallel_members.contains(id)) continue;
    TRY(check_node_columns_and_ports(node, g));

    auto inputs = g.inputs.find(id);
    TRY_ASSIGN(PlanStage stage,
               compile_node_stage(node, *node.data.componentId,
                                  inputs == g.inputs.end() ? kNoInputs : inputs->second,
                                  g.consumer_counts, g.reject_feeders,
                                  upstream_of(id)));
    if (auto branches = g.parallelize.find(id); branches != g.parallelize.end())
      stage.native = parallelize_native_stage(branches->second);
    cap_view_chain(stage, inputs == g.inputs.end() ? kNoInputs : inputs->second,
                   current_engine_settings().force_views ||
                       json_get_string(node_props(node), "materialize") == "view",
                   view_depths);
    plan.stages.push_back(std::move(stage));
  }

  // Rewrites of the finished stages, in their fixed order; the outputs list was worked out
  // with the graph.
  std::vector<const PipelineEdge*> data_edges;
  for (const auto& edge : doc.edges)
    if (is_data_flow_edge(edge)) data_edges.push_back(&edge);
  push_watermarks_into_sources(plan.stages, g.consumer_counts);
  lend_storage_credentials(plan.stages, doc.nodes);
  if (whole_pipeline) rewrite_for_shared_session(plan.stages);
  propagate_spatial(plan.stages, data_edges);
  plan.outputs = g.outputs;
  inline_setvar_refs(plan.stages, doc.nodes);
  apply_stage_result_cache(plan.stages, doc.nodes);
  TRY(check_publish_groups(doc, plan.stages, g.parallel_members));
  // The policy judges what the compiled stages declare they touch.
  TRY(check_plan_policy(doc, plan.stages));
  return plan;
}

}  // namespace sorbel
