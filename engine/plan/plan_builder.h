#pragma once
// Turns a pipeline document into the ordered stages of a run.

#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// Checks the graph (names, cycles), orders it and compiles every node. `whole_pipeline` is set
// when the whole plan will run in one DuckDB session.
Result<RunPlan> build_plan(const PipelineDoc& doc, bool whole_pipeline);

}  // namespace sorbel
