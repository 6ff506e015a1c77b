/*
 * Decides whether a path stays inside a workspace folder and gives back its resolved form, or a
 * fault with its message. Both resolvers canonicalise the workspace first, then the candidate, and
 * hand the two to path_is_within, which compares components without touching the disk. They differ
 * in what must exist: one accepts only a path that is there, the other also a path still to be
 * created.
 */
#include "engine/base/files/workspace_containment.h"

#include <fmt/format.h>

#include <system_error>

namespace sorbel {

namespace fs = std::filesystem;

std::string_view containment_fault_name(ContainmentFault fault) {
  switch (fault) {
    case ContainmentFault::NotFound: return "not_found";
    case ContainmentFault::Escapes: return "escapes";
  }
  return "not_found";
}

bool path_is_within(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // A root written with a trailing separator ends in an empty component.
    if (r->empty() && std::next(r) == root.end()) break;
    // The path running out first means it is an ancestor of the root: "/a" against root "/a/b"
    // fails at "b".
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

std::expected<fs::path, ContainmentError> resolve_inside_workspace(const fs::path& workspace,
                                                                   std::string_view relative) {
  const auto not_found = [&] {
    return std::unexpected(
        ContainmentError{ContainmentFault::NotFound, fmt::format("not found: {}", relative)});
  };
  const auto escapes = [] {
    return std::unexpected(ContainmentError{ContainmentFault::Escapes, "path escapes workspace"});
  };
  if (relative.find('\0') != std::string_view::npos) return not_found();
  std::error_code ec;
  fs::path root = fs::canonical(workspace, ec);
  if (ec) return escapes();
  // Where the path leads is decided before whether anything is there, so that the answer never
  // tells whether a file outside the workspace exists.
  fs::path leads = fs::weakly_canonical(workspace / fs::path(relative), ec);
  // An error here is not final: control falls through to the stricter canonical call below, which
  // settles whether the path resolves.
  if (!ec && !path_is_within(root, leads)) return escapes();
  fs::path target = fs::canonical(workspace / fs::path(relative), ec);
  if (ec) return not_found();
  // The returned path comes from a second resolution, so it gets its own check instead of relying
  // on the one above.
  if (!path_is_within(root, target)) return escapes();
  return target;
}

std::expected<fs::path, ContainmentError> resolve_target_inside_workspace(const fs::path& workspace,
                                                                          const fs::path& path) {
  std::error_code ec;
  fs::path root = fs::canonical(workspace, ec);
  if (ec)
    return std::unexpected(
        ContainmentError{ContainmentFault::NotFound, fmt::format("not found: {}", workspace.string())});
  // Made absolute first, because weakly_canonical can leave a relative path relative when its
  // first component does not exist, and that would never match the absolute root.
  fs::path target = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec || !path_is_within(root, target))
    return std::unexpected(ContainmentError{ContainmentFault::Escapes, "path escapes workspace"});
  return target;
}

}  // namespace sorbel
