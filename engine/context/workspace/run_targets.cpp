/*
 * Stops a run at the first record folder found to lead outside the workspace, trying state, logs
 * and runs in that order.
 */
#include "engine/context/workspace/run_targets.h"

#include <system_error>

#include <fmt/format.h>

#include "engine/base/files/workspace_containment.h"

namespace sorbel {
namespace fs = std::filesystem;

std::optional<std::string> run_record_folders_refusal(const fs::path& workspace) {
  for (const char* name : {"state", "logs", "runs"}) {
    const fs::path folder = workspace / name;
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is missing still counts as
    // present and goes on to the containment check.
    if (!fs::exists(fs::symlink_status(folder, ec))) continue;
    auto inside = resolve_target_inside_workspace(workspace, folder);
    if (!inside && inside.error().fault == ContainmentFault::Escapes)
      return fmt::format("the workspace's {} folder leads outside the workspace ({}), and a run writes its records "
                         "only inside it",
                         name, inside.error().message);
  }
  return std::nullopt;
}

}  // namespace sorbel
