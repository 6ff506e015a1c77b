#pragma once
// What the node compiler hands to the branch of a component that runs as a native stage of a
// connector family: the node, its component id and properties, its inputs, the columns of its
// upstream relation when known, and the stage fields common to every path (retries, limits).
// Every member is borrowed for the call.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json_value.h"
#include "engine/builders/node_inputs.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

struct NativeNodeArgs {
  const PipelineNode& node;
  std::string_view component_id;
  const Json& props;
  const NodeInputs& inputs;
  const std::vector<std::string>& upstream_columns;
  const PlanStage& common;
  // Relation -> number of later stages that read it (a source may then leave a view).
  const std::map<std::string, std::uint64_t>& consumer_counts;
};

}  // namespace sorbel
