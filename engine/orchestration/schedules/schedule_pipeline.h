#pragma once
// The pipeline a schedule fires, and whether it may be saved: a schedule runs on the server's
// word, which is no admin's, so the server runs only a deployed pipeline for it
// (engine/context/workspace/deployed_pipelines.h). Every writer of schedules.json that saves a
// schedule asks check_schedule_pipeline first, so that a schedule that could never fire is
// refused when it is saved rather than failing at each firing.

#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/error.h"
#include "engine/records/forms/operational_forms.h"

namespace sorbel {

// The file the scheduler fires for `pipeline_id`: the workspace pipeline whose id (its file name
// without ".json") it is, the first by id in the workspace's listing as the scheduler takes them;
// else, for an id that names a file as deployed (sales/daily, sales/daily.json), that file. None
// when neither is there.
std::optional<std::filesystem::path> scheduled_pipeline_file(const std::filesystem::path& workspace,
                                                             std::string_view pipeline_id);

// Config "schedule {name}: {file} is not a deployed pipeline (one in the pipelines folder, or
// deployed by an admin), and a schedule runs only what is deployed" when its file is not
// deployed as it stands now, and "schedule {name}: no pipeline of this workspace is {id}, and a
// schedule runs only a deployed pipeline" when there is none; nothing for a deployed one. A
// schedule that fires a plan is not judged here: a plan runs pipelines of the pipelines folder.
// Enabled or not, a schedule names what it would run.
Result<void> check_schedule_pipeline(const std::filesystem::path& workspace, const Schedule& schedule);

}  // namespace sorbel
