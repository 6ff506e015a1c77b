#pragma once
// The one containment check of the product: whether a path named by a request, a pipeline or a
// setting lies inside the workspace. It is decided on canonical paths (links followed, "." and
// ".." resolved by the file system), never on the text, so a link inside the workspace that
// points out of it is outside, and a ".." that leaves and re-enters is inside.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace sorbel {

// Why a path was not resolved inside the workspace.
enum class ContainmentFault {
  NotFound,  // the path (or the workspace) cannot be canonicalised: it does not exist
  Escapes,   // its canonical form lies outside the workspace
};

// "not_found" or "escapes".
std::string_view containment_fault_name(ContainmentFault fault);

struct ContainmentError {
  ContainmentFault fault = ContainmentFault::NotFound;
  // "not found: {the path as given}" or "path escapes workspace".
  std::string message;
};

// `relative` joined onto `workspace` (an absolute text replaces the workspace, as path joining
// does) and canonicalised; the canonical path when it is the workspace folder itself or lies
// below it, component by component. `workspace` need not be canonical: it is canonicalised
// here too, so a workspace reached through a link still contains its own files. A path that
// leads outside is refused as escaping whether or not anything is there, so the answer tells
// nothing of files outside. A text holding a NUL byte is not found (the system would read only
// the part before it).
std::expected<std::filesystem::path, ContainmentError> resolve_inside_workspace(
    const std::filesystem::path& workspace, std::string_view relative);

// Where a write or a removal at `path` would land: `path` (absolute, or relative to the working
// folder; it need not exist yet) with the part of it that exists resolved, links followed, when
// that lies inside the workspace, canonicalised as above. So a folder on the way that is a link
// out of the workspace (a `connections/` or `state/` pointing elsewhere) is outside. Errors:
// NotFound "not found: {workspace}" when the workspace cannot be canonicalised; Escapes "path
// escapes workspace".
std::expected<std::filesystem::path, ContainmentError> resolve_target_inside_workspace(
    const std::filesystem::path& workspace, const std::filesystem::path& path);

// Whether canonical `path` is `root` or lies below it, compared component by component (so
// "/ws-old" is not inside "/ws"). Both must already be canonical.
bool path_is_within(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace sorbel
