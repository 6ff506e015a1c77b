#pragma once
// Hand edits of the saved state of a pipeline's nodes: list every node's state with a one-line
// summary, set an incremental watermark or a change-feed snapshot, clear a node's state. Every
// change passes the workspace policy's saved-state permission first.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json_value.h"
#include "engine/error.h"
#include "engine/ops/records/operational_forms.h"

namespace sorbel {

// <workspace>/state/<pipeline> (the name made file-name safe).
std::filesystem::path state_dir(const std::filesystem::path& workspace, std::string_view pipeline);
// <state_dir>/<node>.json (the node id made file-name safe).
std::filesystem::path watermark_state_path(const std::filesystem::path& workspace, std::string_view pipeline,
                                           std::string_view node_id);

// The kind word of a state file's value; "unknown" for anything that is not an object of a
// known shape.
std::string classify_state_kind(const Json& value);

// Every readable JSON state file of the pipeline, sorted by node id. Never fails.
std::vector<WatermarkEntry> list_watermarks(const std::filesystem::path& workspace, std::string_view pipeline);

// Writes {"value", "type"} ("VARCHAR" when no type is given) through a temporary file and a
// rename. Refused by the policy gate, or when the file holds state of another kind.
Result<void> set_incremental_watermark(const std::filesystem::path& workspace, std::string_view pipeline,
                                       std::string_view node_id, std::string_view value,
                                       const std::optional<std::string>& type);
// Writes {"snapshot_id"}; refused as set_incremental_watermark is.
Result<void> set_snapshot_watermark(const std::filesystem::path& workspace, std::string_view pipeline,
                                    std::string_view node_id, std::uint64_t snapshot_id);
// Removes the node's window folder (<node>.tumble) when present and its state file; a missing
// file is no error. Refused by the policy gate.
Result<void> clear_watermark(const std::filesystem::path& workspace, std::string_view pipeline,
                             std::string_view node_id);

}  // namespace sorbel
