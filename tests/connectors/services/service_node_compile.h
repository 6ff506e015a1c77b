#pragma once
// One node of a service component compiled through the node compiler's own dispatch, as the
// plan builder compiles a node of a pipeline: for the tests of the settings records the
// compiler writes and of the refusals it gives, which name the node by its label and id.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "engine/builders/node_inputs.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/plan/compilers/node_compiler.h"

namespace sorbel::services_testing {

// A node "{id}" of `component` labelled `label`, with `props` as its properties.
inline PipelineNode service_node(std::string_view component, const Json& props, std::string_view label,
                                 std::string_view id = "n1") {
  PipelineNode node;
  node.id = std::string(id);
  node.data.label = std::string(label);
  node.data.componentId = std::string(component);
  node.data.properties = JsonValue(props);
  return node;
}

// The inputs of a node wired to the upstream relation "up" when `wired`, else none.
inline NodeInputs upstream_inputs(bool wired) { return wired ? NodeInputs{{"main", {"up"}}} : NodeInputs{}; }

// The stage of `node`, compiled with `inputs` and no consumers, reject feeders or upstream
// columns.
inline Result<PlanStage> compile_service_node(const PipelineNode& node, const NodeInputs& inputs) {
  return compile_node_stage(node, node.data.componentId.value_or(""), inputs, {}, {}, {});
}

}  // namespace sorbel::services_testing
