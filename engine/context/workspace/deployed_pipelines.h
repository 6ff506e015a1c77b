#pragma once
// What an admin deployed, and so what may run on the word of someone below admin. Running a
// pipeline is running code as the service (a shell step, a DuckDB statement that reads any
// file), so a pipeline file that anyone else could have put there (a row a JSON sink wrote, a
// file the editor saved for an operator) must not run for them.
//
// A pipeline is deployed when its file, links followed, lies inside the workspace's
// `pipelines/` folder, or when the deploy record `.sorbel/deployed.json` names it with the
// SHA-256 of the bytes it holds now: an admin's deployment through the console or an admin's
// write through the editor records the file, and a later change by anyone else (a run's sink)
// makes the record stale. No run writes into `pipelines/` or `.sorbel/` on the word of someone
// below admin (run_targets.h), so neither can be made to name something else.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.h"

namespace sorbel {

// <workspace>/.sorbel/deployed.json.
std::filesystem::path deploy_record_path(const std::filesystem::path& workspace);

// <workspace>/pipelines: files here are deployed by being here.
std::filesystem::path deployed_pipelines_folder(const std::filesystem::path& workspace);

// A pipeline file as it was read once, and whether those bytes are deployed.
struct JudgedPipeline {
  std::string bytes;
  bool deployed = false;
};

// Reads `file` (absolute, or relative to the working folder) once, as read_pipeline_bytes_at reads
// it, and judges by the rule above the bytes read and the file they were read from: whoever runs
// what it was judged on runs exactly what was judged, and a file changed or swapped after the
// read changes neither. Error: the reader's reason text.
std::expected<JudgedPipeline, std::string> read_judged_pipeline(const std::filesystem::path& workspace,
                                                                const std::filesystem::path& file);

// Whether `file` is a deployed pipeline of `workspace` as it stands now (read_judged_pipeline).
// False for a file that does not exist, cannot be read or lies outside. Only for an early
// answer: what runs must be judged on the bytes it runs.
bool is_deployed_pipeline(const std::filesystem::path& workspace, const std::filesystem::path& file);

// Records `file` (inside `workspace`) as deployed with the SHA-256 of `bytes`, the text just
// written there. The record is replaced whole through a rename, under a lock, so that two
// deployments at once both stay recorded. Errors: Config "deploy record: {reason}" and "{file}
// lies outside the workspace".
Result<void> record_deployed_pipeline(const std::filesystem::path& workspace, const std::filesystem::path& file,
                                      std::string_view bytes);

// The refusal of a run below admin of a pipeline that is not deployed: "{shown} is not a
// deployed pipeline (one in the pipelines folder, or deployed by an admin), and running it
// needs the admin role; you have {role}".
std::string not_deployed_message(std::string_view shown, std::string_view role);

}  // namespace sorbel
