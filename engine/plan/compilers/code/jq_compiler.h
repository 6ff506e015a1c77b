#pragma once
// The node compiler's branch for xf.jq: checks the node's column and filter and fills the
// settings of its native stage.

#include <string_view>

#include "engine/base/json/value.h"
#include "engine/builders/node_inputs.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// Fills `stage` (native kind run_jq_transform, settings node_id, upstream, column, filter,
// output_column, on_error; no SQL). Errors (Config, in this order): "{id}: upstream input
// required", "{id}: a JSON column is required", "{id}: a jq filter is required". The filter
// is kept as written.
Result<void> compile_jq_step(const PipelineNode& node, std::string_view component_id, const Json& props,
                             const NodeInputs& inputs, PlanStage& stage);

}  // namespace sorbel
