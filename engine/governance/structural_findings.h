#pragma once
// The structural risks of a pipeline's graph, read from the document as written (before it is
// parsed, so that a document the reader refuses still gets them): a join without keys, a sink
// that nothing feeds, a node connected to nothing, a pipeline without a sink. The trust report
// scores them; the MCP verification lists them.

#include <string>
#include <vector>

#include "engine/base/json/value.h"

namespace sorbel {

enum class RiskSeverity { Warning, Error };
const char* risk_severity_name(RiskSeverity severity);  // "warning", "error"

enum class RiskCode { JoinWithoutKeys, SinkWithoutInput, OrphanNode, NoSink };
// "join_without_keys", "sink_without_input", "orphan_node", "no_sink"
const char* risk_code_name(RiskCode code);

struct StructuralRisk {
  RiskSeverity severity = RiskSeverity::Warning;
  RiskCode code = RiskCode::OrphanNode;
  bool pipeline_wide = false;  // no_sink: no node, no label
  std::string node;            // the node's id
  std::string label;           // data.label, "" when absent
  std::string message;
};

// Nothing unless `document` has both a "nodes" and an "edges" array. Per node with a non-empty
// string id, in node order (component id from data.componentId, "" when absent): an "xf.join*"
// without a non-empty leftKey and rightKey in data.properties is join_without_keys (warning);
// an "snk.*" that no edge targets is sink_without_input (error); any other node that is not a
// "src.*" and that no edge names as source or target is orphan_node (warning). Then, when no
// "snk.*" node was seen, one pipeline-wide no_sink (warning). Never fails.
std::vector<StructuralRisk> structural_findings(const Json& document);

// {"severity", "node", "label", "code", "message"} for a node risk; {"severity", "code",
// "message"} for the pipeline-wide one.
Json structural_risk_to_value(const StructuralRisk& risk);

}  // namespace sorbel
