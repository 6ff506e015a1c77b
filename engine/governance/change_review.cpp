/*
 * Compares two versions of a pipeline document by building lookup maps from each: nodes by id,
 * compiled SQL by node id, and edges by endpoints and handles. Keys found on one side only become
 * additions and removals, while nodes found on both sides are compared on component, properties
 * and SQL. Parts with an unexpected shape are left out, so a broken version still yields a report;
 * check_version_compiles tells why a version gives no SQL.
 */
#include "engine/governance/change_review.h"

#include <cstdint>
#include <map>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/compare.h"
#include "engine/base/json/member_readers.h"
#include "engine/doc/doc_reader.h"
#include "engine/sqltools/sql_export.h"

namespace sorbel {

namespace {

using NodeMap = std::map<std::string, const Json*>;

// The values point into doc, so doc has to outlive the map and stay unchanged meanwhile. The map's
// sorted keys set the order of the node lists in the report.
NodeMap review_node_map(const Json& doc) {
  NodeMap out;
  if (!doc.is_object()) return out;
  auto nodes = doc.find("nodes");
  if (nodes == doc.end() || !nodes->is_array()) return out;
  for (const Json& node : *nodes) {
    if (!node.is_object()) continue;
    auto id = node.find("id");
    if (id == node.end() || !id->is_string()) continue;
    out[id->get<std::string>()] = &node;
  }
  return out;
}

// The text at /data/<key>; a missing member or one of another type reads as "".
std::string review_node_text(const Json& node, const char* key) {
  auto data = node.find("data");
  if (data == node.end() || !data->is_object()) return {};
  auto v = data->find(key);
  return v != data->end() && v->is_string() ? v->get<std::string>() : std::string();
}

// Missing properties read as JSON null, so a node without the member equals one that holds null
// but differs from one with an empty object.
Json review_node_properties(const Json& node) {
  auto data = node.find("data");
  if (data == node.end() || !data->is_object()) return Json();
  auto v = data->find("properties");
  return v != data->end() ? *v : Json();
}

// Node id -> the SQL of its last stage; empty when the version does not read or compile.
std::map<std::string, std::string> review_plan_map(const Json& doc) {
  std::map<std::string, std::string> out;
  auto parsed = pipeline_doc_from_value(doc);
  if (!parsed) return out;
  auto stages = export_pipeline_sql(*parsed);
  if (!stages) return out;
  for (const StageSql& s : *stages) out[s.node_id] = s.sql;
  return out;
}

Json review_node_entry(const std::string& id, const Json& node) {
  Json e = Json::object();
  e["node"] = id;
  e["componentId"] = review_node_text(node, "componentId");
  e["label"] = review_node_text(node, "label");
  return e;
}

std::map<std::string, Json> review_edge_map(const Json& doc) {
  std::map<std::string, Json> out;
  if (!doc.is_object()) return out;
  auto edges = doc.find("edges");
  if (edges == doc.end() || !edges->is_array()) return out;
  for (const Json& edge : *edges) {
    if (!edge.is_object()) continue;
    const std::string source = json_member_text(edge, "source");
    const std::string target = json_member_text(edge, "target");
    // An edge from a to b with the handles out and in gets the key a->b|out|in. The entry stored
    // under it leaves the handles out, so moving an edge to another handle shows as one removed
    // and one added edge with the same source and target.
    std::string key = fmt::format("{}->{}|{}|{}", source, target, json_member_text(edge, "sourceHandle"),
                                  json_member_text(edge, "targetHandle"));
    Json e = Json::object();
    e["source"] = source;
    e["target"] = target;
    out[std::move(key)] = std::move(e);
  }
  return out;
}

// Works in one direction; the caller swaps the arguments to get added edges (after, before) and
// removed ones (before, after).
Json review_edges_only_in(const std::map<std::string, Json>& from, const std::map<std::string, Json>& other) {
  Json out = Json::array();
  for (const auto& [key, entry] : from)
    if (!other.contains(key)) out.push_back(entry);
  return out;
}

bool review_sql_differs(const std::map<std::string, std::string>& a,
                 const std::map<std::string, std::string>& b, const std::string& id) {
  auto ia = a.find(id);
  auto ib = b.find(id);
  // SQL on neither side counts as equal, so two versions that both fail to compile show no plan
  // change on their shared nodes. SQL on just one side counts as a change.
  if (ia == a.end() && ib == b.end()) return false;
  if (ia == a.end() || ib == b.end()) return true;
  return ia->second != ib->second;
}

}  // namespace

Json review_pipeline_change(const Json& before, const Json& after) {
  const NodeMap before_nodes = review_node_map(before);
  const NodeMap after_nodes = review_node_map(after);
  const auto before_plan = review_plan_map(before);
  const auto after_plan = review_plan_map(after);

  Json added = Json::array(), removed = Json::array(), changed = Json::array();
  for (const auto& [id, node] : after_nodes)
    if (!before_nodes.contains(id)) added.push_back(review_node_entry(id, *node));
  for (const auto& [id, node] : before_nodes)
    if (!after_nodes.contains(id)) removed.push_back(review_node_entry(id, *node));

  // An added or removed node counts as a plan change by itself, without a look at its SQL. A
  // changed edge counts only when it alters the SQL of a node present in both versions.
  bool any_plan_change = !added.empty() || !removed.empty();
  for (const auto& [id, old_node] : before_nodes) {
    auto it = after_nodes.find(id);
    // Nodes missing from the new version were listed as removed above.
    if (it == after_nodes.end()) continue;
    const Json& new_node = *it->second;
    const std::string from = review_node_text(*old_node, "componentId");
    const std::string to = review_node_text(new_node, "componentId");
    const bool component_changed = from != to;
    const bool properties_changed =
        !json_values_equal(review_node_properties(*old_node), review_node_properties(new_node),
                           JsonNumberEquality::KindAndValue);
    const bool plan_changed = review_sql_differs(before_plan, after_plan, id);
    if (!component_changed && !properties_changed && !plan_changed) continue;
    Json e = Json::object();
    e["node"] = id;
    // The label comes from the new version, so a renamed node appears under its present name.
    e["label"] = review_node_text(new_node, "label");
    if (component_changed) {
      Json c = Json::object();
      c["from"] = from;
      c["to"] = to;
      e["componentChanged"] = std::move(c);
    } else {
      // The key is written even when the component stayed the same, so changed entries all have
      // the same members.
      e["componentChanged"] = nullptr;
    }
    e["propertiesChanged"] = properties_changed;
    e["planChanged"] = plan_changed;
    any_plan_change = any_plan_change || plan_changed;
    changed.push_back(std::move(e));
  }

  const auto before_edges = review_edge_map(before);
  const auto after_edges = review_edge_map(after);
  Json edges_added = review_edges_only_in(after_edges, before_edges);
  Json edges_removed = review_edges_only_in(before_edges, after_edges);

  Json summary = Json::object();
  // The counts are taken before the arrays are moved into the report below; a moved-from array no
  // longer gives its size reliably.
  summary["nodesAdded"] = static_cast<std::uint64_t>(added.size());
  summary["nodesRemoved"] = static_cast<std::uint64_t>(removed.size());
  summary["nodesChanged"] = static_cast<std::uint64_t>(changed.size());
  summary["edgesAdded"] = static_cast<std::uint64_t>(edges_added.size());
  summary["edgesRemoved"] = static_cast<std::uint64_t>(edges_removed.size());
  summary["planChanged"] = any_plan_change;

  Json report = Json::object();
  report["summary"] = std::move(summary);
  Json nodes = Json::object();
  nodes["added"] = std::move(added);
  nodes["removed"] = std::move(removed);
  nodes["changed"] = std::move(changed);
  report["nodes"] = std::move(nodes);
  Json edges = Json::object();
  edges["added"] = std::move(edges_added);
  edges["removed"] = std::move(edges_removed);
  report["edges"] = std::move(edges);
  return report;
}

// Runs the same two steps as review_plan_map, reading and then exporting. An error text here
// therefore means that the review sees no SQL at all for this document.
std::optional<std::string> check_version_compiles(const Json& document) {
  auto parsed = pipeline_doc_from_value(document);
  if (!parsed) return "invalid pipeline: " + parsed.error();
  auto stages = export_pipeline_sql(*parsed);
  if (!stages) return stages.error().display();
  return std::nullopt;
}

}  // namespace sorbel
