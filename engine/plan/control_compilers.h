#pragma once
// Compilers of the control steps (ctl.*, run-event and change-feed steps that the run loop
// executes itself): each turns the node's properties into a native stage.

#include <string_view>

#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// Fills `stage` (its native settings, no_relation, wait and the like) for a control step.
// Answers false, touching nothing, when `component_id` is not a control step compiled here.
Result<bool> compile_control_step(const PipelineNode& node, std::string_view component_id,
                                  const NodeInputs& inputs, PlanStage& stage);

}  // namespace sorbel
