#pragma once
// Compiler of the artifact copy step (xf.artifact.copy): checks the node's properties and fills
// the settings of its native stage; the executor copies the artifacts when the stage runs.

#include <cstdint>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/builders/node_inputs.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/plan/plan_stage.h"
#include "engine/plan/compilers/remote_access_settings.h"

namespace sorbel {

// Settings (a JSON object): node_id, input_relation, uri_column, destination, naming, if_exists,
// remote (remote_access_settings), part_size_bytes.
inline constexpr const char* kArtifactCopyKind = "run_artifact_copy";

// "partSizeMb" n as a JSON number: n MiB, never less than 5 MiB; absent, 0, or not a JSON
// whole number: 8 MiB.
std::uint64_t artifact_copy_part_size(const Json& props);

// Errors (Config): the missing-input error "{label} ({id}) is missing its 'main' input" (before
// any property is read); "{component}: destination required - an s3:// prefix or a local
// directory".
Result<void> compile_artifact_copy(const PipelineNode& node, std::string_view component_id,
                                   const Json& props, const NodeInputs& inputs, PlanStage& stage);

}  // namespace sorbel
