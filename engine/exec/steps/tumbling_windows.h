#pragma once
// Tumbling event-time windows that survive across runs: rows wait in a Parquet buffer beside
// the node's state file until the watermark (the greatest event time seen) closes their
// window; rows of a window that was already delivered are dropped and counted.

#include <string>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// Settings: node_id, input_relation, time_column, size, allowed_lateness. Creates the table
// named by the node id: the input's columns, then window_start and window_end.
Result<std::string> run_tumbling_windows(const NativeCall& call);

}  // namespace sorbel
