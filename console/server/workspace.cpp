/*
 * Finds pipelines in the workspace, turns request parameters into paths and pipeline ids, and
 * gives both a form fit for display. Requests go through resolve_workspace_file, which refuses
 * paths that leave the workspace or hit a protected file, before an id is taken from the path. The
 * listing functions share one loader and differ in their sort order. record_schedule_run is the
 * write path, storing a run's outcome against the pipeline's schedules.
 */
#include "console/server/workspace.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>

#include "console/server/request.h"
#include "console/server/state.h"
#include "engine/base/json/file.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/base/files/workspace_containment.h"
#include "engine/context/workspace/protected_files.h"
#include "engine/lineage/workspace_scan.h"
#include "engine/orchestration/schedules/schedule_store.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

std::vector<WorkspacePipeline> workspace_pipelines_in_listing_order(const fs::path& workspace) {
  std::vector<WorkspacePipeline> out;
  for (LoadedPipeline& loaded : load_workspace_pipelines(workspace))
    out.push_back({std::move(loaded.path), std::move(loaded.id), std::move(loaded.doc)});
  return out;
}

}  // namespace

// Sorts without regard to ASCII case, for example "alpha" before "Beta". Ids that differ only in
// case compare equal, and the stable sort leaves them in the loader's order.
std::vector<WorkspacePipeline> list_workspace_pipelines(const fs::path& workspace) {
  std::vector<WorkspacePipeline> out = workspace_pipelines_in_listing_order(workspace);
  std::stable_sort(out.begin(), out.end(), [](const WorkspacePipeline& a, const WorkspacePipeline& b) {
    return ascii_lower(a.id) < ascii_lower(b.id);
  });
  return out;
}

// Sorts by the bytes of the id, so "Beta" comes before "alpha" (B is 66, a is 97). Equal ids keep
// the loader's order, which decides the winner where the scheduler host keeps the first of each
// id.
std::vector<WorkspacePipeline> load_workspace_pipeline_json(const fs::path& workspace) {
  std::vector<WorkspacePipeline> out = workspace_pipelines_in_listing_order(workspace);
  std::stable_sort(out.begin(), out.end(),
                   [](const WorkspacePipeline& a, const WorkspacePipeline& b) { return a.id < b.id; });
  return out;
}

std::string_view workspace_file_fault_name(WorkspaceFileFault fault) {
  switch (fault) {
    case WorkspaceFileFault::NotFound: return "not_found";
    case WorkspaceFileFault::Escapes: return "escapes";
    case WorkspaceFileFault::Protected: return "protected";
  }
  // Reached only by a value outside the enumerators; it gives the same name as a missing file.
  return "not_found";
}

std::expected<fs::path, WorkspaceFileError> resolve_workspace_file(const fs::path& workspace,
                                                                   std::string_view relative) {
  auto resolved = resolve_inside_workspace(workspace, relative);
  if (!resolved) {
    // Every containment fault other than Escapes is reported as NotFound, with the resolver's own
    // message kept.
    const WorkspaceFileFault fault = resolved.error().fault == ContainmentFault::Escapes
                                         ? WorkspaceFileFault::Escapes
                                         : WorkspaceFileFault::NotFound;
    return std::unexpected(WorkspaceFileError{fault, std::move(resolved.error().message)});
  }
  // Tested on where the path leads, so a link named like a pipeline cannot reach the key store.
  std::error_code ec;
  // The workspace is made canonical to match the resolved path, as a workspace reached through a
  // link would otherwise be spelled differently. If that fails, the path as given is used.
  const fs::path canonical_workspace = fs::canonical(workspace, ec);
  if (auto kind = protected_file_kind(ec ? workspace : canonical_workspace, *resolved))
    return std::unexpected(WorkspaceFileError{WorkspaceFileFault::Protected, protected_file_message(*kind)});
  return std::move(*resolved);
}

// Yields the workspace and the id, not the resolved path: file=pipelines/daily.json gives the id
// "daily". Callers get just the message of a resolution failure, not its fault kind.
std::expected<PipelineParam, std::string> resolve_pipeline_param(const ConsoleServerState& state,
                                                                  const ConsoleRequest& request) {
  auto file = request.query.find("file");
  if (file == request.query.end()) return std::unexpected(std::string("missing file"));
  auto resolved = resolve_workspace_file(state.workspace, file->second);
  if (!resolved) return std::unexpected(std::move(resolved.error().message));
  // The id names the pipeline's history and state files, so it must be one plain file name; a
  // folder (the workspace itself, say) names no pipeline.
  std::string id = utf8_lossy(resolved->stem().native());
  std::error_code ec;
  // The stem can still hold a colon or backslash where the platform allows them in file names,
  // hence the check after resolving. With the error_code overload, a path whose status cannot be
  // read counts as no directory instead of throwing.
  if (!is_plain_name(id) || fs::is_directory(*resolved, ec))
    return std::unexpected(std::string("cannot read a pipeline name from that path"));
  return PipelineParam{state.workspace, std::move(id)};
}

std::expected<PipelineParam, std::string> pipeline_from_file_param(const ConsoleServerState& state,
                                                                   const ConsoleRequest& request) {
  return resolve_pipeline_param(state, request);
}

// Compares whole components and touches no disk, so links are not followed. With workspace
// /srv/ws, /srv/ws/jobs/a.json gives "jobs/a.json", but /srv/ws2/a.json is returned in full
// because "ws2" differs from "ws". A path equal to the workspace gives an empty text.
std::string workspace_relative_text(const fs::path& workspace, const fs::path& path) {
  auto w = workspace.begin();
  auto p = path.begin();
  // A trailing separator of the workspace is an empty last component; it leads nothing.
  auto w_end = workspace.end();
  // "/srv/ws/" ends in an empty component that is dropped here; the bare root "/" has no relative
  // part and is left whole.
  if (workspace.has_filename() == false && workspace.has_relative_path()) --w_end;
  while (w != w_end && p != path.end() && *w == *p) {
    ++w;
    ++p;
  }
  fs::path shown;
  // The workspace was matched to its end, so what remains of the path is the relative part; any
  // earlier mismatch shows the path unshortened.
  if (w == w_end) {
    for (; p != path.end(); ++p) shown /= *p;
  } else {
    shown = path;
  }
  std::string text = utf8_lossy(shown.native());
  // Gives Windows paths forward slashes; on other systems a backslash inside a file name is
  // changed as well.
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// A missing, unreadable or non-array repository.json gives an empty map, and a malformed entry is
// skipped without losing the others.
std::map<std::string, std::string> load_repository_names(const fs::path& workspace) {
  std::map<std::string, std::string> names;
  auto repo = read_json_file(workspace / "repository.json");
  if (!repo || !repo->is_array()) return names;
  for (const Json& item : *repo) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    auto name = item.find("name");
    if (id == item.end() || name == item.end() || !id->is_string() || !name->is_string()) continue;
    // get_ref throws on any other type, so it relies on the string check above.
    const std::string& text = name->get_ref<const std::string&>();
    // Blank names are left out so that pipeline_display_name falls back to the document's name or
    // the id.
    if (trim_view(text).empty()) continue;
    // The name is stored untrimmed, and a later entry with the same id replaces the earlier one.
    names[id->get<std::string>()] = text;
  }
  return names;
}

// The repository's name comes first, then a string "name" in the document, then the id, so there
// is a result even for a document that is not an object.
std::string pipeline_display_name(const std::map<std::string, std::string>& repository_names,
                                  const std::string& id, const Json& document) {
  if (auto it = repository_names.find(id); it != repository_names.end()) return it->second;
  if (document.is_object()) {
    auto name = document.find("name");
    if (name != document.end() && name->is_string()) return name->get<std::string>();
  }
  return id;
}

// Refuses what could lead to another folder when joined to a path: "a/b", "c:x" and ".." fail,
// while "daily.v2" passes.
bool is_plain_name(std::string_view text) {
  return !text.empty() && text != "." && text != ".." &&
         text.find_first_of("/\\:") == std::string_view::npos;
}

// A failed write goes to stderr and not to the caller, so the firing carries on after it.
void record_schedule_run(const fs::path& workspace, const std::string& pipeline_id,
                         const std::string& status, std::uint64_t duration_ms,
                         std::optional<std::string> error) {
  // The time stored is that of this call, made after the run has ended, not its start. The cast is
  // there because the system clock's own unit differs between platforms.
  ScheduleOutcome outcome{std::chrono::time_point_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now()),
                          status, duration_ms, std::move(error)};
  auto recorded = record_schedule_outcome(workspace, pipeline_id, outcome);
  if (!recorded)
    std::fputs(fmt::format("sorbel-runner: could not record the run against its schedule: {}\n",
                           recorded.error())
                   .c_str(),
               stderr);
}

}  // namespace sorbel
