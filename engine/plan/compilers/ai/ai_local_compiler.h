#pragma once
// The node compiler's branches for the AI steps that run in the engine or in DuckDB without an
// endpoint: full-text search, PII redaction, text chunking and near-duplicate removal. Each
// validates the node's properties and fills the settings of its native stage.

#include <string_view>

#include "engine/base/json/value.h"
#include "engine/builders/node_inputs.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// The settings every engine row step starts with: {"node_id", "upstream"}, the upstream being
// the relation wired into "main". Error (Config): "{id}: upstream input required".
Result<Json> row_step_settings(const PipelineNode& node, std::string_view component_id, const NodeInputs& inputs);

// Fills `stage` (native kind and settings; no SQL) for xf.ai.text_search, xf.ai.pii,
// xf.ai.chunk or xf.ai.dedupe. Errors are Config: a missing main input, and for text search the
// id column, text columns and query it needs (wrapped with the node's label and id).
Result<void> compile_ai_local_step(const PipelineNode& node, std::string_view component_id, const Json& props,
                                   const NodeInputs& inputs, PlanStage& stage);

}  // namespace sorbel
