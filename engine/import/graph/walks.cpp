#include "engine/import/graph/walks.h"

#include <map>

#include "engine/base/text.h"

namespace sorbel {
namespace {

// Successor lists by source, built once per walk so that a walk costs one pass over the edges
// however many nodes it visits.
using Adjacency = std::map<std::string_view, std::vector<std::string_view>, std::less<>>;

Adjacency adjacency_of(const std::vector<PipelineEdge>& edges) {
  Adjacency out;
  for (const PipelineEdge& e : edges) out[e.source].push_back(e.target);
  return out;
}

const std::vector<std::string_view>& successors_in(const Adjacency& adj, std::string_view name) {
  static const std::vector<std::string_view> kNone;
  auto it = adj.find(name);
  return it == adj.end() ? kNone : it->second;
}

}  // namespace

std::vector<std::string> link_successors(std::string_view name, const std::vector<PipelineEdge>& edges) {
  std::vector<std::string> out;
  for (const PipelineEdge& e : edges)
    if (e.source == name) out.push_back(e.target);
  return out;
}

std::set<std::string> reachable_from(std::string_view start, const std::vector<PipelineEdge>& edges) {
  const Adjacency adj = adjacency_of(edges);
  std::set<std::string> visited;
  std::vector<std::string_view> stack{start};
  while (!stack.empty()) {
    std::string_view name = stack.back();
    stack.pop_back();
    if (!visited.emplace(name).second) continue;
    for (std::string_view next : successors_in(adj, name)) stack.push_back(next);
  }
  return visited;
}

bool is_reachable(const std::vector<PipelineEdge>& edges, std::string_view a, std::string_view b) {
  if (a == b) return true;
  const Adjacency adj = adjacency_of(edges);
  std::set<std::string_view> visited;
  std::vector<std::string_view> stack{b};
  while (!stack.empty()) {
    std::string_view name = stack.back();
    stack.pop_back();
    if (name == a) return true;
    if (!visited.insert(name).second) continue;
    for (std::string_view next : successors_in(adj, name)) stack.push_back(next);
  }
  return false;
}

std::set<std::string> iterate_body_set(const std::vector<PipelineEdge>& edges,
                                       const std::vector<TalendConnection>& connections) {
  const Adjacency adj = adjacency_of(edges);
  std::set<std::string> body;
  for (const TalendConnection& c : connections) {
    if (!c.connectorName || !iequals_ascii(*c.connectorName, "ITERATE")) continue;
    std::vector<std::string_view> stack{c.target};
    while (!stack.empty()) {
      std::string_view name = stack.back();
      stack.pop_back();
      if (name == c.source) continue;
      if (!body.emplace(name).second) continue;
      for (std::string_view next : successors_in(adj, name)) stack.push_back(next);
    }
  }
  return body;
}

std::string prefixed_node_id(std::string_view outer, std::string_view inner) {
  std::string out;
  out.reserve(outer.size() + inner.size() + 2);
  out.append(outer).append("__").append(inner);
  return out;
}

std::vector<std::pair<std::string, std::string>> inline_table_rows(const TalendComponent& component,
                                                                   std::initializer_list<std::string_view> tables) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view table : tables) {
    auto it = component.tables.find(std::string(table));
    if (it == component.tables.end()) continue;
    for (const TalendTableRow& row : it->second) {
      auto column = row.find("SCHEMA_COLUMN");
      auto value = row.find("VALUE");
      if (column == row.end() || value == row.end()) continue;
      out.emplace_back(column->second, value->second);
    }
  }
  return out;
}

}  // namespace sorbel
