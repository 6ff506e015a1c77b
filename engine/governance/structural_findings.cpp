/*
 * Walks the nodes of a raw JSON document once and collects a risk for each wiring rule a node
 * breaks, then at most one for the pipeline as a whole. Since the input has not been parsed into
 * typed nodes, each lookup treats a missing or mistyped member as absent instead of failing. Edges
 * are searched from the start for each question, so the cost grows with nodes times edges.
 */
#include "engine/governance/structural_findings.h"

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/doc/node_props.h"
#include "engine/governance/trust_report.h"

namespace sorbel {

namespace {

// The outgoing counterpart of has_edge_into. It does not test the type of `edges` itself:
// structural_findings has already made sure it is an array.
bool structural_edge_from(const Json& edges, std::string_view node_id) {
  for (const Json& e : edges) {
    const Json* s = find_prop(e, "source");
    if (s && s->is_string() && s->get_ref<const std::string&>() == node_id) return true;
  }
  return false;
}

const Json* structural_properties_of(const Json& node) {
  const Json* data = find_prop(node, "data");
  return data ? find_prop(*data, "properties") : nullptr;
}

}  // namespace

const char* risk_severity_name(RiskSeverity severity) {
  switch (severity) {
    case RiskSeverity::Warning: return "warning";
    case RiskSeverity::Error: return "error";
  }
  return "warning";
}

const char* risk_code_name(RiskCode code) {
  switch (code) {
    case RiskCode::JoinWithoutKeys: return "join_without_keys";
    case RiskCode::SinkWithoutInput: return "sink_without_input";
    case RiskCode::OrphanNode: return "orphan_node";
    case RiskCode::NoSink: return "no_sink";
  }
  return "orphan_node";
}

std::vector<StructuralRisk> structural_findings(const Json& document) {
  std::vector<StructuralRisk> out;
  const Json* nodes = find_prop(document, "nodes");
  const Json* edges = find_prop(document, "edges");
  if (!nodes || !nodes->is_array() || !edges || !edges->is_array()) return out;
  std::uint64_t sinks = 0;
  for (const Json& node : *nodes) {
    const Json* id = find_prop(node, "id");
    // A node skipped here is not counted as a sink either, so a document whose only sink lacks an
    // id still gets no_sink.
    if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    const std::string& node_id = id->get_ref<const std::string&>();
    const std::string cid = json_str_at(node, "data", "componentId");
    auto risk = [&](RiskSeverity severity, RiskCode code, const char* message) {
      out.push_back({severity, code, false, node_id, json_str_at(node, "data", "label"), message});
    };
    const bool source = cid.starts_with("src.");
    const bool sink = cid.starts_with("snk.");
    // Independent of the connection checks below: a join with neither keys nor edges gets both
    // join_without_keys and orphan_node.
    if (cid.starts_with("xf.join")) {
      const Json* props = structural_properties_of(node);
      if (!json_has_text(props, "leftKey") || !json_has_text(props, "rightKey"))
        risk(RiskSeverity::Warning, RiskCode::JoinWithoutKeys,
             "join has no leftKey/rightKey, which can fan out into a cross join");
    }
    // Sinks take their own branch, so an unconnected sink gets the one error and not orphan_node
    // on top of it.
    if (sink) {
      ++sinks;
      if (!has_edge_into(*edges, node_id))
        risk(RiskSeverity::Error, RiskCode::SinkWithoutInput,
             "sink has no incoming edge, so it would write nothing");
    } else if (!source && !has_edge_into(*edges, node_id) &&
               !structural_edge_from(*edges, node_id)) {
      risk(RiskSeverity::Warning, RiskCode::OrphanNode,
           "node is not connected to the rest of the pipeline");
    }
  }
  // Also reached with an empty "nodes" array, which yields just this risk.
  if (sinks == 0)
    out.push_back({RiskSeverity::Warning, RiskCode::NoSink, true, "", "",
                   "pipeline has no sink, so no output is written"});
  return out;
}

Json structural_risk_to_value(const StructuralRisk& risk) {
  Json o = Json::object();
  o["severity"] = risk_severity_name(risk.severity);
  if (!risk.pipeline_wide) {
    o["node"] = risk.node;
    o["label"] = risk.label;
  }
  o["code"] = risk_code_name(risk.code);
  o["message"] = risk.message;
  return o;
}

}  // namespace sorbel
