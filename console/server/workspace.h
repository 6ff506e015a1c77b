#pragma once
// The workspace as the console's handlers see it: its pipeline documents, files named by a
// request (always inside the workspace, never a protected file), paths as the short text the
// pages show, and the display names of `repository.json`. Nothing here keeps state.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"

namespace sorbel {

struct ConsoleRequest;
struct ConsoleServerState;

// One pipeline document of the workspace.
struct WorkspacePipeline {
  std::filesystem::path path;  // as listed
  std::string id;              // the file stem, bytes that are not UTF-8 as U+FFFD
  JsonValue document;          // always an object whose "nodes" is an array
};

// The workspace's pipeline documents: the files of `list_workspace_pipeline_files` that read as
// text within the pipeline size cap, parse as JSON after a leading byte-order mark is dropped
// and hold a "nodes" array; the rest left out without a message. Sorted by id without regard to
// ASCII case (then byte order), keeping the listing order of equal ids. Never fails.
std::vector<WorkspacePipeline> list_workspace_pipelines(const std::filesystem::path& workspace);

// The same documents sorted by id in plain byte order (stable), for the scheduler's and the
// start-up reconciliation's pipeline tables. Never fails.
std::vector<WorkspacePipeline> load_workspace_pipeline_json(const std::filesystem::path& workspace);

// Why a request's file was not resolved.
enum class WorkspaceFileFault {
  NotFound,   // it does not exist (or cannot be canonicalised)
  Escapes,    // its canonical path lies outside the workspace
  Protected,  // a protected file (engine/context/workspace/protected_files.h)
};

// "not_found", "escapes" or "protected".
std::string_view workspace_file_fault_name(WorkspaceFileFault fault);

struct WorkspaceFileError {
  WorkspaceFileFault fault = WorkspaceFileFault::NotFound;
  // "not found: {the text as given}", "path escapes workspace", or the protected file's refusal
  // ("that path holds key material and is not reachable through the file API", ...).
  std::string message;
};

// `relative` joined onto `workspace` and canonicalised (links followed), when that lies inside
// the workspace and is none of the files the console never serves. The check is made on the
// canonical path, so neither ".." nor a link leads out of the workspace or onto a protected
// file.
std::expected<std::filesystem::path, WorkspaceFileError> resolve_workspace_file(
    const std::filesystem::path& workspace, std::string_view relative);

// A pipeline named by a request's "file" query parameter.
struct PipelineParam {
  std::filesystem::path workspace;
  std::string pipeline_id;  // the resolved file's name without its last extension
};

// The "file" query parameter resolved with `resolve_workspace_file` against the state's
// workspace. Errors: "missing file" without the parameter, the resolution's text, "cannot read
// a pipeline name from that path" when the resolved path is a folder or has no file stem that
// can name a pipeline's records (see is_plain_name).
std::expected<PipelineParam, std::string> resolve_pipeline_param(const ConsoleServerState& state,
                                                                  const ConsoleRequest& request);

// The name the watermark routes use for `resolve_pipeline_param`: the same operation. A POST
// takes its "file" from the query string too, never from the body.
std::expected<PipelineParam, std::string> pipeline_from_file_param(const ConsoleServerState& state,
                                                                   const ConsoleRequest& request);

// `path` relative to `workspace` when the workspace's components lead it (the whole path
// otherwise), as text with "/" separators and bytes that are not UTF-8 as U+FFFD. The workspace
// itself gives the empty text. Compares the paths as given: pass both in the same form.
std::string workspace_relative_text(const std::filesystem::path& workspace,
                                    const std::filesystem::path& path);

// Pipeline id -> display name from the workspace's `repository.json` (a JSON array): each
// element with a text "id" and a text "name" that is not blank, the name kept as written; a
// later id replaces an earlier one. A missing, oversized or unreadable file, or one that is not
// an array, gives the empty map. Never fails.
std::map<std::string, std::string> load_repository_names(const std::filesystem::path& workspace);

// The name a page shows for a pipeline: its `repository.json` name, else the document's
// top-level text "name", else the id.
std::string pipeline_display_name(const std::map<std::string, std::string>& repository_names,
                                  const std::string& id, const Json& document);

// Whether `text` can be one file name: not empty, not "." or "..", and without "/", "\" or ":".
bool is_plain_name(std::string_view text);

// Writes the outcome of a scheduled run into every schedule of `pipeline_id` in schedules.json
// (last run time now in UTC, status, duration, error; no error clears an earlier one), under
// the "schedules" store lock, saving the file also when nothing matched. A failure is printed
// to standard error as "sorbel-runner: could not record the run against its schedule: {}" and
// not returned.
void record_schedule_run(const std::filesystem::path& workspace, const std::string& pipeline_id,
                         const std::string& status, std::uint64_t duration_ms,
                         std::optional<std::string> error);

}  // namespace sorbel
