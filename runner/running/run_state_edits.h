#pragma once
// The run command's saved-state options: set or clear nodes' saved watermarks and snapshots,
// or list them, without reading or running the pipeline.

#include <expected>
#include <string>

#include "runner/run_args.h"

namespace sorbel {

// True when the options ask for saved-state edits (and nothing else is then done).
bool wants_state_edits(const RunOptions& o);

// Applies the edits in command-line order (sets, snapshots, clears), then lists when asked,
// printing each line as its edit is done (apply_saved_state_edits). The first failing edit ends
// the command with its error text; earlier edits stay written.
std::expected<void, std::string> run_state_edits(const RunOptions& o);

}  // namespace sorbel
