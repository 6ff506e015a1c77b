#pragma once
// Connection references: a node's `transportRef` and `connectionRef` properties name connection
// files whose settings are merged into the node's properties before the pipeline is compiled.
// Only the properties in memory change; no file is written.

#include <filesystem>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"

namespace sorbel {

// Merges the connections named by `properties` (an object; anything else is left alone) into
// it, the transport reference first. A connection that cannot be loaded is ignored, except for
// the `connectionRef` of a Salesforce component, which fails with the loading error. Config
// errors: "transportRef '{}' is kind '{}', expected an HTTP transport connection", "{}:
// connection '{}' is kind '{}', expected a Salesforce connection", and those of load_connection.
// The caller shows message() as it stands.
Result<void> resolve_connection_ref(const std::filesystem::path& workspace,
                                    std::string_view component_id, Json& properties);

// resolve_connection_ref for every node, in document order, that has a component id and
// properties. Stops at the first failure; the nodes before it keep their merged properties.
Result<void> resolve_connection_refs(const std::filesystem::path& workspace, PipelineDoc& doc);

// Whether every node's `connectionRef` names a connection file that reads (read_connection_file:
// it exists and holds JSON), in document order, without opening its secrets: what a run would
// fail on before it starts, in the run's words, for a check that must not need the workspace key
// (validate). Errors: read_connection_file's, for the first reference that fails.
Result<void> check_connection_refs(const std::filesystem::path& workspace, const PipelineDoc& doc);

// The same over a pipeline held as JSON: every element of `nodes` whose `data.componentId` is a
// text and which has `data.properties`. A document without a `nodes` array has nothing to do.
Result<void> resolve_connection_refs_json(const std::filesystem::path& workspace, Json& pipeline);

// Other callers know the JSON form by this name.
inline Result<void> resolve_connection_refs_in_json(const std::filesystem::path& workspace,
                                                    Json& pipeline) {
  return resolve_connection_refs_json(workspace, pipeline);
}

}  // namespace sorbel
