#include "engine/import/mapper/split.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/base/unicode_chars.h"
#include "engine/import/graph/connection_edges.h"
#include "engine/import/job/queries.h"
#include "engine/import/mapper/expressions.h"
#include "engine/import/mapper/output_routing.h"

namespace sorbel {

namespace {

// Whether `target` is a component that combines its inputs as equals (tUnite), whose every input
// is a main input, never a lookup.
bool feeds_set_operation(const TalendJobModel& model, const std::string& target) {
  return std::any_of(model.components.begin(), model.components.end(), [&](const TalendComponent& c) {
    return c.uniqueName == target && c.componentName == "tUnite";
  });
}

}  // namespace

std::map<std::size_t, std::string> connection_target_handles(const TalendJobModel& model,
                                                             const std::set<std::string>& node_ids) {
  std::map<std::size_t, std::string> handles;
  std::set<std::string> has_main;
  for (std::size_t k = 0; k < model.connections.size(); ++k) {
    const TalendConnection& conn = model.connections[k];
    if (edge_kind_for_connector(conn.connectorName) != "main") continue;
    if (!node_ids.contains(conn.source) || !node_ids.contains(conn.target)) continue;
    std::optional<std::string> handle;
    auto target = std::find_if(model.components.begin(), model.components.end(), [&](const TalendComponent& c) {
      return c.uniqueName == conn.target && c.inputTables.size() >= 2;
    });
    if (target != model.components.end() && conn.label) {
      const std::string_view label = trim_unicode(*conn.label);
      for (std::size_t i = 0; i < target->inputTables.size(); ++i) {
        if (target->inputTables[i].name != label) continue;
        if (i == 0) {
          has_main.insert(conn.target);
          handle = "main";
        } else {
          handle = "lookup_" + std::to_string(i);
        }
        break;
      }
    }
    // Every input of a set operation is one of its main inputs: the union reads them all.
    if (!handle && feeds_set_operation(model, conn.target)) handle = "main";
    if (!handle) handle = has_main.insert(conn.target).second ? "main" : "lookup";
    handles.emplace(k, std::move(*handle));
  }
  return handles;
}

std::vector<PipelineEdge> job_edges(const TalendJobModel& model, const std::vector<PipelineNode>& nodes) {
  std::set<std::string> node_ids;
  for (const PipelineNode& n : nodes) node_ids.insert(n.id);
  return connections_to_edges(model.connections, node_ids, connection_target_handles(model, node_ids));
}

void split_multi_output_mappers(const TalendJobModel& model, std::string_view job_name,
                                std::vector<PipelineNode>& nodes, std::vector<PipelineEdge>& edges,
                                std::vector<ImportIssue>& issues) {
  // (source, target) to the trimmed label of the last connection between them.
  std::map<std::pair<std::string, std::string>, std::string> output_labels;
  for (LabelledConnection& lc : labelled_connections(model.connections))
    output_labels.insert_or_assign({std::move(lc.source), std::move(lc.target)}, std::move(lc.label));

  for (const TalendComponent& c : model.components) {
    if (c.outputTables.size() < 2) continue;
    const std::string& mapper = c.uniqueName;
    auto it = std::find_if(nodes.begin(), nodes.end(), [&](const PipelineNode& n) { return n.id == mapper; });
    if (it == nodes.end()) continue;
    const PipelineNode original = *it;
    nodes.erase(it);

    std::map<std::string, std::string> split_of_table;
    std::vector<std::string> split_ids;
    for (std::size_t k = 0; k < c.outputTables.size(); ++k) {
      const MapperOutputTable& table = c.outputTables[k];
      PipelineNode split = original;
      split.id = mapper + "__" + table.name;
      split.data.label = split.id;
      if (split.data.properties && split.data.properties->get().is_object()) {
        Json& props = split.data.properties->get();
        props["expressions"] = mapper_expressions(c, table.entries, job_name, issues);
        apply_mapper_output_routing(mapper_output_routing(c, table, issues, job_name), props);
      }
      split.position.y += 70.0 * static_cast<double>(k);
      split_of_table.try_emplace(table.name, split.id);
      split_ids.push_back(split.id);
      nodes.push_back(std::move(split));
    }

    std::vector<PipelineEdge> copies;
    for (PipelineEdge& e : edges) {
      if (e.target == mapper) {
        e.target = split_ids.front();
        for (std::size_t j = 1; j < split_ids.size(); ++j) {
          PipelineEdge copy = e;
          copy.id = e.id + "__" + split_ids[j];
          copy.target = split_ids[j];
          copies.push_back(std::move(copy));
        }
      } else if (e.source == mapper) {
        auto label = output_labels.find({mapper, e.target});
        auto split = label == output_labels.end() ? split_of_table.end() : split_of_table.find(label->second);
        if (split != split_of_table.end()) {
          e.source = split->second;
        } else {
          e.source = split_ids.front();
          issues.push_back(ImportIssue::UnlabelledLink{mapper, e.target, split_ids});
        }
      }
    }
    edges.insert(edges.end(), std::make_move_iterator(copies.begin()), std::make_move_iterator(copies.end()));
  }
}

}  // namespace sorbel
