#pragma once
// The node compiler's branches for the Avro and QVD files (src.avro, src.qvd, snk.avro,
// snk.qvd): native stages whose executors read or write the file; no SQL runs for them.

#include <string_view>

#include "engine/base/json/value.h"
#include "engine/builders/node_inputs.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/plan/compilers/node_compile_args.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// src.avro and src.qvd: settings {"node_id", "path"}, under the kinds run_avro_source and
// read_qvd. Config "{component}: path required" when `path` is absent, not text or empty.
Result<PlanStage> compile_avro_qvd_source_stage(const NodeCompileArgs& args);

// snk.avro {"relation", "path", "schema_json", "record_name"} (record name "Row" when absent or
// empty) and snk.qvd {"relation", "path"}, under run_avro_sink and write_qvd. The stage is a
// sink reading its "main" input, with no SQL. Config: the missing-input message, then
// "{component}: path required".
Result<void> compile_avro_qvd_sink(const PipelineNode& node, std::string_view component_id,
                                   const Json& props, const NodeInputs& inputs, PlanStage& stage);

}  // namespace sorbel
