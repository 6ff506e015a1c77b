#pragma once
// Compilers of the archive extraction step (xf.archive.extract) and the model registry sink
// (snk.model): each turns the node's properties into the settings of its native stage.

#include <string_view>

#include "engine/builders/node_inputs.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

inline constexpr const char* kArchiveExtractKind = "run_archive_extract";
inline constexpr const char* kModelSinkKind = "run_model_sink";

// The largest part of an S3 multipart upload (5 GiB); a larger partSizeMb is refused, since
// every upload would fail only after its first part was read.
inline constexpr std::uint64_t kMaxArchivePartBytes = 5ull << 30;

// xf.archive.extract: settings node_id, input {uri_column, sha_column, carry_columns,
// input_relation}, access (the node's remote-access properties as written), destination,
// naming, if_exists, include, exclude, on_error, part_size_bytes, max_members,
// max_uncompressed_bytes; the stage reads the upstream relation. Errors (Config): the
// missing-input error, "{}: destination required - an s3:// prefix or a local directory",
// "{}: partSizeMb {} is above the 5120 MiB an S3 part may hold".
Result<void> compile_archive_extract(const PipelineNode& node, std::string_view component_id,
                                     const Json& props, const NodeInputs& inputs, PlanStage& stage);

// snk.model: settings node_id, relation, path, name; no SQL, no input relation, not a sink.
// Errors (Config): "{}: upstream input required", "{}: name required (the model's name; cards
// land under <path>/<name>/)".
Result<void> compile_model_sink(const PipelineNode& node, std::string_view component_id,
                                const Json& props, const NodeInputs& inputs, PlanStage& stage);

}  // namespace sorbel
