#include "engine/import/graph/trigger_rewiring.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "engine/import/graph/connection_edges.h"
#include "engine/import/graph/walks.h"
#include "engine/import/job/queries.h"

namespace sorbel {
namespace {

PipelineEdge trigger_edge(std::string_view prefix, const std::string& from, const std::string& to) {
  PipelineEdge e;
  e.id = std::string(prefix) + from + "-" + to;
  e.source = from;
  e.target = to;
  e.sourceHandle = "main";
  e.targetHandle = "main";
  e.data = EdgeData{"on-subjob-ok", std::nullopt, std::nullopt};
  return e;
}

std::vector<std::string> parallelize_targets(const std::vector<TalendConnection>& connections,
                                             const std::string& source) {
  std::vector<std::string> out;
  for (const TalendConnection& c : connections)
    if (connector_name_is(c, "PARALLELIZE") && c.source == source) out.push_back(c.target);
  return out;
}

// Members of `set` (ascending) none of whose successors lies in `set`.
std::vector<std::string> set_leaves(const std::set<std::string>& set, const std::vector<PipelineEdge>& edges) {
  const std::vector<std::string> members(set.begin(), set.end());
  return names_without_listed_link(members, edges, members);
}

void synchronize_joins(const TalendJobModel& model, const std::set<std::string>& node_ids,
                       std::vector<PipelineEdge>& edges) {
  const auto links = synchronize_links(model.connections);
  if (links.empty()) return;
  const std::set<std::string> loop_body = iterate_body_set(edges, model.connections);
  for (const auto& [p, t] : links) {
    if (loop_body.contains(t) || !node_ids.contains(t)) continue;
    const std::vector<std::string> starts = parallelize_targets(model.connections, p);
    if (starts.empty()) continue;
    const std::set<std::string> after_waiter = reachable_from(t, edges);
    std::vector<std::string> leaves;
    for (const std::string& b : starts) {
      if (after_waiter.contains(b) || !node_ids.contains(b)) continue;
      const std::vector<std::string> branch_list = names_not_in(reachable_from(b, edges), after_waiter);
      const std::set<std::string> branch(branch_list.begin(), branch_list.end());
      for (std::string& leaf : set_leaves(branch, edges))
        if (std::find(leaves.begin(), leaves.end(), leaf) == leaves.end()) leaves.push_back(std::move(leaf));
    }
    std::erase_if(leaves, [&](const std::string& l) { return loop_body.contains(l); });
    if (leaves.empty()) continue;
    std::erase_if(edges, [&](const PipelineEdge& e) { return e.source == p && e.target == t; });
    for (const std::string& leaf : leaves)
      if (!is_reachable(edges, leaf, t)) edges.push_back(trigger_edge("join-", leaf, t));
  }
}

void subjob_ok_triggers(std::vector<PipelineEdge>& edges) {
  const std::vector<PipelineEdge> before = edges;
  std::vector<std::size_t> replaced;
  std::vector<PipelineEdge> made;
  for (const SubjobOkEdge& trigger : subjob_ok_edges(before)) {
    // The subjob of the trigger's source: what its rows reach, never entering the target.
    std::set<std::string> subjob;
    std::vector<std::string> stack{trigger.source};
    while (!stack.empty()) {
      std::string name = std::move(stack.back());
      stack.pop_back();
      if (name == trigger.target || !subjob.insert(name).second) continue;
      for (const PipelineEdge& e : before)
        if (e.source == name && is_row_edge(e)) stack.push_back(e.target);
    }
    const std::vector<std::string> leaves = members_without_row_edge_into(subjob, before, subjob);
    if (leaves.size() == 1 && leaves.front() == trigger.source) continue;
    bool any = false;
    for (const std::string& leaf : leaves) {
      if (leaf == trigger.source || is_reachable(before, leaf, trigger.target)) continue;
      made.push_back(trigger_edge("after-", leaf, trigger.target));
      any = true;
    }
    if (any) replaced.push_back(trigger.position);
  }
  std::vector<PipelineEdge> kept;
  kept.reserve(before.size() + made.size());
  for (std::size_t i = 0; i < before.size(); ++i)
    if (std::find(replaced.begin(), replaced.end(), i) == replaced.end()) kept.push_back(before[i]);
  kept.insert(kept.end(), std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
  edges = std::move(kept);
}

void subjob_order(const TalendJobModel& model, const std::set<std::string>& node_ids,
                  std::vector<PipelineEdge>& edges) {
  if (model.subjobStarts.size() < 2) return;
  std::set<std::string> excluded = iterate_body_set(edges, model.connections);
  for (const auto& [p, t] : synchronize_links(model.connections)) {
    const std::set<std::string> after_waiter = reachable_from(t, edges);
    for (const std::string& b : parallelize_targets(model.connections, p))
      for (std::string& n : names_not_in(reachable_from(b, edges), after_waiter)) excluded.insert(std::move(n));
  }
  for (const TalendConnection& c : model.connections)
    if (connector_name_is(c, "PARALLELIZE")) excluded.insert(c.target);

  // Nodes that some edge touches, taken before any order edge is drawn.
  std::set<std::string> endpoints;
  for (const PipelineEdge& e : edges) {
    endpoints.insert(e.source);
    endpoints.insert(e.target);
  }
  std::optional<std::string> prev;
  for (const std::string& x : model.subjobStarts) {
    // A start that produced no node (a component the import replaced or dropped) cannot be
    // ordered: an edge to it would point at nothing.
    if (excluded.contains(x) || !node_ids.contains(x)) continue;
    if (!prev) {
      prev = x;
      continue;
    }
    const std::set<std::string> from_prev = reachable_from(*prev, edges);
    if (!from_prev.contains(x) && !reachable_from(x, edges).contains(*prev)) {
      std::set<std::string> candidates;
      for (const std::string& n : from_prev)
        if (!excluded.contains(n)) candidates.insert(n);
      for (const std::string& leaf : set_leaves(candidates, edges))
        if ((endpoints.contains(leaf) || leaf == *prev) && !is_reachable(edges, leaf, x))
          edges.push_back(trigger_edge("order-", leaf, x));
    }
    prev = x;
  }
}

}  // namespace

void rewire_triggers(const TalendJobModel& model, const std::vector<PipelineNode>& nodes,
                     std::vector<PipelineEdge>& edges) {
  std::set<std::string> node_ids;
  for (const PipelineNode& n : nodes) node_ids.insert(n.id);
  synchronize_joins(model, node_ids, edges);
  subjob_ok_triggers(edges);
  subjob_order(model, node_ids, edges);
}

}  // namespace sorbel
