/*
 * Builds JSON trees from the document model, leaves first, and renders them as compact or indented
 * text appended to the caller's string. Each text writer renders what the matching serialize
 * function returns, so both layouts share one member order and one set of omission rules. The hash
 * is taken over the compact text, so changing the order or condition of an assignment in the tree
 * builders changes the hash of every document it affects.
 */
#include "engine/doc/doc_writer.h"

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/sha256.h"

namespace sorbel {

namespace {

// Assignment order is the written order, because Json keeps insertion order. primaryKey and format
// are tested for presence, not value; tags is tested for emptiness, so an empty list leaves no
// member.
Json column_to_json(const Column& c) {
  Json out = Json::object();
  out["name"] = c.name;
  out["type"] = column_type_text(c);
  out["nullable"] = c.nullable;
  if (c.primaryKey) out["primaryKey"] = *c.primaryKey;
  if (c.format) out["format"] = *c.format;
  if (!c.tags.empty()) out["tags"] = c.tags;
  return out;
}

Json param_spec_to_json(const ParamSpec& p) {
  Json out = Json::object();
  out["type"] = param_type_name(p.type);
  out["required"] = p.required;
  if (p.default_) out["default"] = *p.default_;
  if (!p.enum_.empty()) out["enum"] = p.enum_;
  // Presence decides, not the number: a minimum of 0 is still written.
  if (p.minimum) out["minimum"] = *p.minimum;
  if (p.maximum) out["maximum"] = *p.maximum;
  if (p.pattern) out["pattern"] = *p.pattern;
  if (p.description) out["description"] = *p.description;
  return out;
}

Json node_data_to_json(const NodeData& d) {
  Json out = Json::object();
  out["label"] = d.label;
  if (d.subtitle) out["subtitle"] = *d.subtitle;
  if (d.componentId) out["componentId"] = *d.componentId;
  if (d.properties) out["properties"] = d.properties->get();
  // A schema that is present but empty gives "schema":[], unlike empty column tags, so it hashes
  // differently from an absent one. sampleRows below behaves the same way.
  if (d.schema) out["schema"] = serialize_column(*d.schema);
  if (d.sampleRows) {
    Json rows = Json::array();
    for (const auto& row : *d.sampleRows) rows.push_back(row.get());
    out["sampleRows"] = std::move(rows);
  }
  if (d.disabled) out["disabled"] = *d.disabled;
  if (d.alias) out["alias"] = *d.alias;
  return out;
}

}  // namespace

Json serialize_pipeline_node(const PipelineNode& node) {
  Json out = Json::object();
  out["id"] = node.id;
  // Both branches build a Json because the conditional operator needs one common type for the text
  // and the null.
  out["type"] = node.type ? Json(*node.type) : Json(nullptr);
  Json position = Json::object();
  position["x"] = node.position.x;
  position["y"] = node.position.y;
  out["position"] = std::move(position);
  out["data"] = node_data_to_json(node.data);
  return out;
}

Json serialize_pipeline_edge(const PipelineEdge& edge) {
  Json out = Json::object();
  out["id"] = edge.id;
  out["source"] = edge.source;
  out["target"] = edge.target;
  if (edge.sourceHandle) out["sourceHandle"] = *edge.sourceHandle;
  if (edge.targetHandle) out["targetHandle"] = *edge.targetHandle;
  if (edge.type) out["type"] = *edge.type;
  // Once data is present its object is written with connectionType, even when label and condition
  // are both absent.
  if (edge.data) {
    Json data = Json::object();
    data["connectionType"] = edge.data->connectionType;
    if (edge.data->label) data["label"] = *edge.data->label;
    if (edge.data->condition) data["condition"] = *edge.data->condition;
    out["data"] = std::move(data);
  }
  return out;
}

Json serialize_column(const std::vector<Column>& columns) {
  Json out = Json::array();
  for (const auto& c : columns) out.push_back(column_to_json(c));
  return out;
}

void write_columns_json(const std::vector<Column>& columns, std::string& out) {
  append_json_compact(out, serialize_column(columns));
}

Json serialize_param_specs(const std::map<std::string, ParamSpec>& parameters) {
  Json out = Json::object();
  // std::map iterates in byte order of the names, which is the written order.
  for (const auto& [name, spec] : parameters) out[name] = param_spec_to_json(spec);
  return out;
}

void write_param_specs_compact(const std::map<std::string, ParamSpec>& parameters,
                               std::string& out) {
  append_json_compact(out, serialize_param_specs(parameters));
}

void write_param_specs_json(const std::map<std::string, ParamSpec>& parameters,
                            std::string& out, int indent_level) {
  append_json_pretty(out, serialize_param_specs(parameters), indent_level);
}

Json serialize_pipeline_doc(const PipelineDoc& doc) {
  Json out = Json::object();
  // Version 0 is written as no member at all, while nodes and edges appear even when empty: a
  // document with version 0 and nothing else set renders as {"nodes":[],"edges":[]}.
  if (doc.formatVersion != 0) out["formatVersion"] = doc.formatVersion;
  Json nodes = Json::array();
  for (const auto& n : doc.nodes) nodes.push_back(serialize_pipeline_node(n));
  out["nodes"] = std::move(nodes);
  Json edges = Json::array();
  for (const auto& e : doc.edges) edges.push_back(serialize_pipeline_edge(e));
  out["edges"] = std::move(edges);
  if (!doc.resourcePool.empty()) out["resourcePool"] = doc.resourcePool;
  if (!doc.parameters.empty()) out["parameters"] = serialize_param_specs(doc.parameters);
  if (doc.maxRunSeconds) out["maxRunSeconds"] = *doc.maxRunSeconds;
  return out;
}

void write_pipeline_doc_json(const PipelineDoc& doc, std::string& out) {
  append_json_compact(out, serialize_pipeline_doc(doc));
}

void write_pipeline_doc_pretty(const PipelineDoc& doc, std::string& out) {
  append_json_pretty(out, serialize_pipeline_doc(doc), 0);
}

std::string pipeline_hash(const PipelineDoc& doc) {
  std::string text;
  // The writer appends, so text must start out empty; bytes already in it would enter the digest.
  write_pipeline_doc_json(doc, text);
  return sha256_hex(text);
}

}  // namespace sorbel
