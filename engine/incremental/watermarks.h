#pragma once
// Saved node state as an operator sees it: the listing of every node's state file with a
// one-line summary, the hand-set incremental watermark or CDC snapshot id, and clearing a node
// so that it starts over. Every change passes the workspace policy's saved-state permission
// first, and a value is never written over state of another kind.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/records/forms/operational_forms.h"

namespace sorbel {

// <workspace>/state/<pipeline>, the name made file-name safe ("pipeline" when nothing is left).
std::filesystem::path state_dir(const std::filesystem::path& workspace, std::string_view pipeline);
// <state_dir>/<node>.json, the node id made file-name safe ("_" when nothing is left).
std::filesystem::path watermark_state_path(const std::filesystem::path& workspace,
                                           std::string_view pipeline, std::string_view node_id);

// "tumble", "kafka", "spool", "pg_lsn", "snapshot", "incremental" or "unknown".
std::string classify_state_kind(const Json& value);

// Every readable JSON state file of the pipeline, sorted by node id. Never fails.
std::vector<WatermarkEntry> list_watermarks(const std::filesystem::path& workspace,
                                            std::string_view pipeline);

// The type (VARCHAR when none is given) must be one checked_watermark_type accepts and is saved
// as the name it gives. Errors: the policy's refusal (Config), the type's refusal (Config), the
// kind mismatch "{node} holds {kind} state, not incremental. ..." (Other), a state file that a
// link on the way (state/ or the pipeline's folder) leads out of the workspace "{file}: the
// state file lies outside the workspace (path escapes workspace)" (Other), or the file
// system's error (Other); nothing is written then.
Result<void> set_incremental_watermark(const std::filesystem::path& workspace,
                                       std::string_view pipeline, std::string_view node_id,
                                       std::string_view value,
                                       const std::optional<std::string>& type);
Result<void> set_snapshot_watermark(const std::filesystem::path& workspace,
                                    std::string_view pipeline, std::string_view node_id,
                                    std::uint64_t snapshot_id);
// Removes the node's state file and its ".tumble" buffer folder; a node without state is no
// error. Policy refusal and a state file outside the workspace as above.
Result<void> clear_watermark(const std::filesystem::path& workspace, std::string_view pipeline,
                             std::string_view node_id);

}  // namespace sorbel
