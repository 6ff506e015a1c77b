/*
 * Compares what the run histories say should have been published with what the materialization log
 * holds, and appends the difference. The sweep of interrupted runs goes first, so the histories
 * are read after it. The log is loaded once into a set of keys, which then grows with each append,
 * so a second start finds nothing left to add for events already written.
 */
#include "engine/maintenance/startup_reconciliation.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/lineage/workspace_scan.h"
#include "engine/maintenance/interrupted_runs.h"
#include "engine/records/materialization_log.h"
#include "engine/records/run_history.h"
#include "engine/records/run_recording.h"

namespace sorbel {

namespace {

using StartupEventKey = std::tuple<std::string, std::optional<std::string>, std::string>;

StartupEventKey startup_event_key(const Event& event) {
  return {event.pipelineId, event.runId, event.committedAt};
}

// The pipeline ids in byte order, each once: two files of the same name in different folders
// share one history, which must be visited once or its missing events would be appended twice.
std::vector<std::string> startup_pipeline_ids(const std::filesystem::path& workspace) {
  std::vector<std::string> ids;
  for (const LoadedPipeline& pipeline : load_workspace_pipelines(workspace)) ids.push_back(pipeline.id);
  std::sort(ids.begin(), ids.end());
  // unique drops only equal neighbours, hence the sort before it: b, a, b becomes a, b, b and then
  // a, b.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

std::size_t reconcile_workspace_on_start(const std::filesystem::path& workspace) {
  (void)reconcile_interrupted_runs(workspace);
  std::vector<std::string> ids = startup_pipeline_ids(workspace);
  std::set<StartupEventKey> present;
  for (const Event& event : read_materialization_events(workspace)) present.insert(startup_event_key(event));
  std::optional<std::string> pruned = read_pruned_marker(workspace);

  std::size_t appended = 0;
  for (const std::string& id : ids) {
    if (!check_run_history_name(id)) continue;
    for (const RunRecord& record : load_run_history(workspace, id)) {
      std::optional<Event> expected = build_materialization_event(workspace, id, record);
      if (!expected) continue;
      // Without this check, events removed by a prune would come back at the next start. The
      // comparison is on strings and strict: an event committed exactly at the marker is still
      // rebuilt.
      if (pruned && expected->committedAt < *pruned) continue;
      if (present.contains(startup_event_key(*expected))) continue;
      auto written = record_materialization_event(workspace, id, record);
      // A failed write and one that yields no event are both passed over uncounted, and the loop
      // goes on.
      if (!written || !*written) continue;
      // Keeps a repeated history record from being appended twice in this pass.
      present.insert(startup_event_key(**written));
      ++appended;
    }
  }
  if (appended != 0)
    std::fprintf(stderr, "sorbel: %zu publication event(s) were missing from the log and have been rebuilt\n",
                 appended);
  return appended;
}

}  // namespace sorbel
