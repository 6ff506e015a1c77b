#pragma once
// Deploying a pipeline document into the workspace from the console (POST /api/deploy): the
// document is written at a workspace-relative name, replacing an earlier one in one rename, and
// an optional schedule is saved for it, always disabled.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"

namespace sorbel {

// Where a deployment name puts its document: the workspace joined with the name's parts, the
// last part's extension made "json". Refused ("{name} is not a name inside the workspace") when
// the name begins with "/" or "\", its second character is ":", it holds a NUL, or a part
// between "/" and "\" is empty, "." or "..", or begins with "." (hidden files and the
// workspace's own records under .sorbel are never a deployment's target).
std::expected<std::filesystem::path, std::string> deploy_target_path(
    const std::filesystem::path& workspace, std::string_view name);

// Handles a deployment request body {"name", "pipeline", "schedule"} against `workspace` (an
// absolute, canonical folder). Checks the name and document before anything is written, creates
// the target's missing folders only while each existing one resolves inside the workspace (a
// link cannot lead the document out of it), writes the document as pretty JSON through a fresh
// temporary file and a rename, then saves a non-null `schedule` with its "id" set to the name and
// "enabled" false through upsert_console_schedule. Answers {"deployed", "replaced", "schedule":
// {"saved": true, "enabled": false} or null}. Errors (the route's 400 texts): "a deployment
// needs a name", "a deployment needs a pipeline", "{name} is not a pipeline", the name's
// refusal, "a deployment's schedule must be a JSON object", "create {folder}: {why}", "write
// {temporary}: {why}", "install {target}: {why}", the schedule's refusal. On a refused schedule
// the earlier document is put back (a new one removed), so a refused request changes no file.
std::expected<Json, std::string> deploy_pipeline(const std::filesystem::path& workspace,
                                                 const Json& body);

}  // namespace sorbel
