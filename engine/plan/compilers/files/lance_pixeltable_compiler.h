#pragma once
// Compilers of the stages that hand rows to a program outside the engine: LanceDB and Vortex
// (the Lance helper program) and Pixeltable (a generated Python script), sources and sinks.

#include <string_view>

#include "engine/builders/node_inputs.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// True for snk.lancedb, src.lancedb, snk.vortex, src.vortex, snk.pixeltable, src.pixeltable.
bool is_lance_pixeltable_component(std::string_view component_id);

// Fills the stage's native step (kind run_{lancedb,vortex,pixeltable}_{sink,source}) and, for a
// sink, its input relation and sink mark. Settings: sinks relation, uri, table, mode, api_key,
// region (LanceDB), path (Vortex), table, mode (Pixeltable); sources node_id with uri, table,
// api_key, region, limit (LanceDB), path (Vortex), table, columns, filter, limit (Pixeltable).
// Errors (Config): the missing-input error, "{}: uri required", "{}: table required",
// "{}: path required".
Result<void> compile_lance_pixeltable(const PipelineNode& node, std::string_view component_id,
                                      const Json& props, const NodeInputs& inputs, PlanStage& stage);

}  // namespace sorbel
