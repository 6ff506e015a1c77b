#pragma once
// The incremental filter: passes on the upstream rows past the saved high-water mark and hands
// the new mark to the run as pending state.

#include <string>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// Settings: node_id, input_relation, column, initial_value (optional). Creates the table named
// by the node id. Summary "incremental: loaded rows past the saved {column} watermark".
Result<std::string> run_incremental_filter(const NativeCall& call);

}  // namespace sorbel
