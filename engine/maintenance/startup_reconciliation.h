#pragma once
// What a long-lived server (the console, the web editor) repairs in the workspace's records
// before it takes its first request: runs still recorded as running whose process is gone, and
// publication events that successful runs should have left in the materialization log.

#include <cstddef>
#include <filesystem>

namespace sorbel {

// Marks dead running runs interrupted (reconcile_interrupted_runs), then appends the
// materialization event of every run in the histories of the workspace's pipelines that is
// missing from the log (an event counts as present by pipeline id, run id and commit time;
// events before the prune marker are not rebuilt). Prints "sorbel: {n} publication event(s)
// were missing from the log and have been rebuilt" when it appended any. Never fails; returns
// the number of events appended.
std::size_t reconcile_workspace_on_start(const std::filesystem::path& workspace);

}  // namespace sorbel
