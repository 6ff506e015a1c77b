#pragma once
// The web editor's view of a pipeline's saved node state: listing it, setting an incremental or
// snapshot position, clearing a node so that it starts over. The same watermark operations as
// the console's routes, so the saved-state policy and the kind check apply alike.

#include <cstdint>
#include <optional>
#include <string_view>

#include "console/editor/command.h"

namespace sorbel {

// A snapshot id as the editor sends it: decimal digits with an optional leading "+", within the
// unsigned 64-bit range; nothing for anything else (empty, a sign alone, spaces, other bytes).
std::optional<std::uint64_t> parse_snapshot_value(std::string_view text);

// {"pipelineName"}: the entries of list_watermarks. 400 "missing pipelineName".
ConsoleResponse editor_watermark_list(const EditorCommandCall& call);

// {"pipelineName", "nodeId", "kind", "value", "valueType"}: "snapshot" sets a snapshot id, any
// other kind an incremental watermark; {"ok": true}. 400 with the operation's refusal.
ConsoleResponse editor_watermark_set(const EditorCommandCall& call);

// {"pipelineName", "nodeId"}: removes the node's saved state; {"ok": true}, also when there was
// none.
ConsoleResponse editor_watermark_clear(const EditorCommandCall& call);

}  // namespace sorbel
