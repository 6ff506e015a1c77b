#pragma once
// What `cache list|clear` says about the stage-output cache (cache_inventory.h), as text lines
// or JSON documents.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/maintenance/cache_inventory.h"

namespace sorbel {

// {"workspace" (as given), "cached": [{"pipeline", "node", "files", "bytes"}]}, indented, then a
// line break.
std::string cache_list_json(std::string_view workspace, const std::vector<CachedStage>& stages);
// A line per stage (pipeline, node, file count, size as format_byte_size writes it) and the
// total; "nothing cached under {workspace}" when there is none.
std::string cache_list_text(std::string_view workspace, const std::vector<CachedStage>& stages);

// {"removed": n}, indented, then a line break.
std::string cache_clear_json(std::uint64_t removed);
// "{n} cached output(s) dropped; the next run recomputes them." ("output" for one).
std::string cache_clear_text(std::uint64_t removed);

}  // namespace sorbel
