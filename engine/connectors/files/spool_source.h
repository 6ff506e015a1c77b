#pragma once
// The spool source: tails an append-only file of newline-delimited JSON records from the byte
// offset where the last successful run stopped, and hands the next offset to the run.

#include <string>

#include "engine/error.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

// Settings: node_id, path, max_bytes, track_offset. Lands the new records in the table named by
// the node id; a run with no new record creates no table and says so with kNoRowsMarker
// (engine/exec/duckdb/stage_probes.h), so that the stages reading it are skipped.
Result<std::string> run_spool_source(const NativeCall& call);

}  // namespace sorbel
