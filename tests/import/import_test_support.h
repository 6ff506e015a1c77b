#pragma once
// Small legacy job files written from their parts, so that each test shows the few elements
// it is about. The layout follows the job files: components, then connections, then subjobs.

#include <string>
#include <utility>
#include <vector>

#include "engine/doc/pipeline_doc.h"

namespace sorbel::import_test {

// "id:source>target" of every edge, for comparing whole edge lists at a glance.
inline std::vector<std::string> edge_summary(const std::vector<PipelineEdge>& edges) {
  std::vector<std::string> out;
  for (const PipelineEdge& e : edges) out.push_back(e.id + ":" + e.source + ">" + e.target);
  return out;
}

inline std::vector<std::string> node_ids(const std::vector<PipelineNode>& nodes) {
  std::vector<std::string> out;
  for (const PipelineNode& n : nodes) out.push_back(n.id);
  return out;
}

// `text` escaped for a double-quoted XML attribute.
inline std::string xml_attr(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '"': out += "&quot;"; break;
      case '\n': out += "&#10;"; break;
      default: out += c;
    }
  }
  return out;
}

// A TABLE parameter: one elementValue per (elementRef, value) of each row, rows in order.
inline std::string table_param(const std::string& name,
                               const std::vector<std::vector<std::pair<std::string, std::string>>>& rows) {
  std::string out = "    <elementParameter field=\"TABLE\" name=\"" + xml_attr(name) + "\">";
  for (const auto& row : rows)
    for (const auto& [ref, value] : row)
      out += "<elementValue elementRef=\"" + xml_attr(ref) + "\" value=\"" + xml_attr(value) + "\"/>";
  return out + "</elementParameter>\n";
}

struct Component {
  std::string component;  // componentName
  std::string unique;     // UNIQUE_NAME; empty: none written
  std::vector<std::pair<std::string, std::string>> params = {};
  std::string inner = {};  // further XML inside the node element (metadata, nodeData, tables)
  double x = 0, y = 0;
};

struct Connection {
  std::string source, target, connector;
  std::string label = {};
};

inline std::string component_xml(const Component& c) {
  std::string out = "  <node componentName=\"" + xml_attr(c.component) + "\" posX=\"" + std::to_string(int(c.x)) +
                    "\" posY=\"" + std::to_string(int(c.y)) + "\">\n";
  if (!c.unique.empty())
    out += "    <elementParameter field=\"TEXT\" name=\"UNIQUE_NAME\" value=\"" + xml_attr(c.unique) + "\"/>\n";
  for (const auto& [name, value] : c.params)
    out += "    <elementParameter field=\"TEXT\" name=\"" + xml_attr(name) + "\" value=\"" + xml_attr(value) + "\"/>\n";
  out += c.inner;
  out += "  </node>\n";
  return out;
}

inline std::string job_file(const std::vector<Component>& components, const std::vector<Connection>& connections = {},
                            const std::vector<std::string>& subjobs = {}, const std::string& root = "ProcessType") {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<talendfile:" + root +
                    " xmlns:talendfile=\"platform:/resource/org.talend.model/model/TalendFile.xsd\">\n";
  for (const Component& c : components) out += component_xml(c);
  for (const Connection& c : connections) {
    out += "  <connection connectorName=\"" + xml_attr(c.connector) + "\" source=\"" + xml_attr(c.source) +
           "\" target=\"" + xml_attr(c.target) + "\"";
    if (!c.label.empty()) out += " label=\"" + xml_attr(c.label) + "\"";
    out += ">\n    <elementParameter field=\"CHECK\" name=\"MONITOR_CONNECTION\" value=\"false\"/>\n  </connection>\n";
  }
  for (const std::string& s : subjobs)
    out += "  <subjob>\n    <elementParameter field=\"TEXT\" name=\"UNIQUE_NAME\" value=\"" + xml_attr(s) +
           "\"/>\n  </subjob>\n";
  out += "</talendfile:" + root + ">\n";
  return out;
}

// A mapper's input table: its name, attributes, and entries as (name, type[, key expression]).
inline std::string mapper_input_table(const std::string& name, const std::string& attributes,
                                      const std::vector<std::vector<std::string>>& entries) {
  std::string out = "<inputTables name=\"" + name + "\"" + attributes + ">";
  for (const auto& e : entries) {
    out += "<mapperTableEntries name=\"" + e[0] + "\" type=\"" + e[1] + "\"";
    if (e.size() > 2) out += " expression=\"" + xml_attr(e[2]) + "\"";
    out += "/>";
  }
  return out + "</inputTables>";
}

// A mapper's output table: its name, attributes, and entries as (name, type, expression).
inline std::string mapper_output_table(const std::string& name, const std::string& attributes,
                                       const std::vector<std::vector<std::string>>& entries) {
  std::string out = "<outputTables name=\"" + name + "\"" + attributes + ">";
  for (const auto& e : entries)
    out += "<mapperTableEntries name=\"" + e[0] + "\" expression=\"" + xml_attr(e[2]) + "\" type=\"" + e[1] + "\"/>";
  return out + "</outputTables>";
}

// A mapper's node data holding `tables`.
inline std::string mapper_node_data(const std::string& tables) {
  return "    <nodeData xsi:type=\"MapperData\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">" + tables +
         "</nodeData>\n";
}

}  // namespace sorbel::import_test
