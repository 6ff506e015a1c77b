#pragma once
// Compact pipeline documents for the plan check tests.
//   node: {"id": "a", "c": "xf.filter", "p": {...}, "schema": ["x", "y"], "off": true, "label": "A"}
//         (label defaults to the id; no "c" means no component id; no "p" means no properties)
//   edge: ["a", "b"], ["a", "b", "<target port>"], ["a", "b", "<target port>", "<source port>"],
//         or {"from", "to", "th", "sh", "type"} where "type" is the connection type.

#include <nlohmann/json.hpp>
#include <string>

#include "engine/doc/pipeline_doc.h"

namespace sorbel::testdocs {

// Edges are a vector so that {"a", "b"} stays a pair and never reads as a JSON object member.
inline PipelineDoc compact_doc(const Json& nodes, const std::vector<Json>& edges = {}) {
  PipelineDoc doc;
  doc.formatVersion = 1;
  for (const auto& n : nodes) {
    PipelineNode node;
    node.id = n.at("id").get<std::string>();
    node.data.label = n.value("label", node.id);
    if (n.contains("c")) node.data.componentId = n.at("c").get<std::string>();
    if (n.contains("p")) node.data.properties = JsonValue(n.at("p"));
    if (n.contains("schema")) {
      std::vector<Column> columns;
      for (const auto& name : n.at("schema")) columns.push_back(Column{.name = name.get<std::string>()});
      node.data.schema = std::move(columns);
    }
    if (n.value("off", false)) node.data.disabled = true;
    doc.nodes.push_back(std::move(node));
  }
  for (const auto& e : edges) {
    PipelineEdge edge;
    if (e.is_array()) {
      edge.source = e.at(0).get<std::string>();
      edge.target = e.at(1).get<std::string>();
      if (e.size() > 2) edge.targetHandle = e.at(2).get<std::string>();
      if (e.size() > 3) edge.sourceHandle = e.at(3).get<std::string>();
    } else {
      edge.source = e.at("from").get<std::string>();
      edge.target = e.at("to").get<std::string>();
      if (e.contains("th")) edge.targetHandle = e.at("th").get<std::string>();
      if (e.contains("sh")) edge.sourceHandle = e.at("sh").get<std::string>();
      if (e.contains("type")) edge.data = EdgeData{e.at("type").get<std::string>(), {}, {}};
    }
    edge.id = edge.source + "->" + edge.target;
    doc.edges.push_back(std::move(edge));
  }
  return doc;
}

}  // namespace sorbel::testdocs
