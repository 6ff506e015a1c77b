#pragma once
// Text-file sources on a named pipe. A pipe's stream can be read once, and DuckDB's file
// readers open a file twice (once to detect its dialect and types, once to read it), so the
// run reads the stream once, into a private copy in its own folder, and the source reads that.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "engine/error.h"
#include "engine/exec/engine_context.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// The most a run copies from one named pipe.
inline constexpr std::uint64_t kMaxStreamSourceBytes = 16ull << 30;

// For each source stage whose SQL reads one local named pipe through a text-file reader:
// copies the stream into `folder` (until its writer closes it) and makes the stage read the
// copy. Waits for a writer as long as the run may last; a stop ends the wait.
// Errors (Query): "{label} ({id}): {file} is a named pipe of more than 16 GiB, the most a run
// copies from one"; "{label} ({id}): reading the named pipe {file}: {reason}"; Cancelled when
// the run is stopped while waiting.
Result<void> copy_stream_sources(std::vector<PlanStage>& stages, const std::filesystem::path& folder,
                                 const EngineContext& ctx);

}  // namespace sorbel
