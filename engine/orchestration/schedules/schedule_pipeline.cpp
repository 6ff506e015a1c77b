/*
 * Finds the file a schedule would fire and refuses a schedule whose file is not deployed.
 * check_schedule_pipeline gets its path from scheduled_pipeline_file, so the check and the lookup
 * cannot disagree about which file is meant.
 */
#include "engine/orchestration/schedules/schedule_pipeline.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/base/files/workspace_containment.h"
#include "engine/context/workspace/deployed_pipelines.h"
#include "engine/lineage/workspace_scan.h"

namespace sorbel {

namespace fs = std::filesystem;

std::optional<fs::path> scheduled_pipeline_file(const fs::path& workspace, std::string_view pipeline_id) {
  std::vector<LoadedPipeline> pipelines = load_workspace_pipelines(workspace);
  // Stable, so among pipelines with equal ids the one listed first is taken.
  std::stable_sort(pipelines.begin(), pipelines.end(),
                   [](const LoadedPipeline& a, const LoadedPipeline& b) { return a.id < b.id; });
  for (LoadedPipeline& pipeline : pipelines)
    if (pipeline.id == pipeline_id) return std::move(pipeline.path);
  // A deployment names its pipeline by its path in the workspace.
  std::string relative(pipeline_id);
  // "sales/daily" becomes "sales/daily.json"; an id that already ends so is kept.
  if (!relative.ends_with(".json")) relative += ".json";
  auto inside = resolve_inside_workspace(workspace, relative);
  std::error_code ec;
  // With the error code passed in, a failed file query counts as no file instead of throwing.
  if (inside && fs::is_regular_file(*inside, ec)) return std::move(*inside);
  return std::nullopt;
}

Result<void> check_schedule_pipeline(const fs::path& workspace, const Schedule& schedule) {
  if (schedule.plan_id) return {};
  auto file = scheduled_pipeline_file(workspace, schedule.pipeline_id);
  if (!file)
    return config_error(fmt::format(
        "schedule {}: no pipeline of this workspace is {}, and a schedule runs only a deployed pipeline",
        schedule.name, schedule.pipeline_id));
  if (!is_deployed_pipeline(workspace, *file)) {
    std::error_code ec;
    // Only for the message: if no relative path can be formed, the full one is shown.
    const fs::path shown = fs::relative(*file, workspace, ec);
    return config_error(fmt::format(
        "schedule {}: {} is not a deployed pipeline (one in the pipelines folder, or deployed by an admin), and a "
        "schedule runs only what is deployed",
        schedule.name, ec || shown.empty() ? file->string() : shown.generic_string()));
  }
  return {};
}

}  // namespace sorbel
