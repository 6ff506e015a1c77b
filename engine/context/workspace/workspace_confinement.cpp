#include "engine/context/workspace/workspace_confinement.h"

#include <cstddef>
#include <system_error>
#include <utility>

#include "engine/base/utf8.h"
#include "engine/context/workspace/protected_files.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kConfinementWalkLimit = 200000;

// Adds to `out` what may be read below `folder`, judging names against `root`, the workspace they
// belong to. True when everything below it may be read: nothing is then added, and the caller
// lists the folder whole. `left` counts down the entries the walk may still look at.
bool gather_readable(const fs::path& folder, const fs::path& root, FileConfinement& out, std::size_t& left) {
  std::error_code ec;
  fs::path judged_root = root;
  bool whole = true;
  // A folder holding a `.sorbel` folder is a workspace of its own, whose protected files are
  // named from it (as protected_file_kind_anywhere names them).
  if (folder != root && fs::is_directory(folder / ".sorbel", ec)) judged_root = folder;
  FileConfinement mine;
  fs::directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (left == 0) {
      whole = false;
      break;
    }
    --left;
    const fs::path& path = it->path();
    if (protected_file_kind(path.lexically_relative(judged_root).generic_string())) {
      whole = false;
      continue;
    }
    const fs::file_status status = it->symlink_status(ec);
    if (ec) {
      whole = false;
      continue;
    }
    // A link is judged where it leads, by DuckDB and by our program's own readers alike.
    if (fs::is_symlink(status)) continue;
    if (!is_valid_utf8(path.native())) {
      whole = false;
      continue;
    }
    if (fs::is_directory(status)) {
      if (gather_readable(path, judged_root, mine, left)) mine.folders.push_back(path.native());
      else whole = false;
    } else if (fs::is_regular_file(status)) {
      mine.files.push_back(path.native());
    } else {
      whole = false;
    }
  }
  if (ec) whole = false;
  if (whole) return true;
  out.folders.insert(out.folders.end(), std::make_move_iterator(mine.folders.begin()),
                     std::make_move_iterator(mine.folders.end()));
  out.files.insert(out.files.end(), std::make_move_iterator(mine.files.begin()),
                   std::make_move_iterator(mine.files.end()));
  return false;
}

}  // namespace

std::shared_ptr<const WorkspaceConfinement> confine_to_workspace(const fs::path& workspace, std::string refusal,
                                                                 bool reads_environment) {
  auto confinement = std::make_shared<WorkspaceConfinement>();
  confinement->refusal = std::move(refusal);
  confinement->reads_environment = reads_environment;
  std::size_t left = kConfinementWalkLimit;
  if (gather_readable(workspace, workspace, confinement->files, left) && is_valid_utf8(workspace.native()))
    confinement->files.folders.push_back(workspace.native());
  return confinement;
}

}  // namespace sorbel
