#pragma once
// Compiler of the artifact copy step (xf.artifact.copy): checks the node's properties and fills
// the settings of its native stage; the executor copies the artifacts when the stage runs.
// Also the settings form of a node's remote-access properties, which every artifact-reading
// stage carries to its executor.

#include <cstdint>
#include <string_view>

#include "engine/base/json_value.h"
#include "engine/builders/node_inputs.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/plan/plan_stage.h"
#include "engine/readers/storage_options.h"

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

// The remote-access options as settings and back: headers as [name, value] pairs, "s3" as an
// object (accessKey, secretKey, region, sessionToken, endpoint, urlStyle, useSsl) or null, and
// user, password, privateKey, keyPassphrase, hostFingerprint as texts or null. The settings
// hold credentials: they travel to the executor only and are never printed.
Json remote_access_settings(const RemoteAccessOptions& access);
RemoteAccessOptions remote_access_from_settings(const Json& settings);

}  // namespace sorbel
