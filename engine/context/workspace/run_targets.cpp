#include "engine/context/workspace/run_targets.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/files/workspace_containment.h"
#include "engine/base/utf8.h"
#include "engine/context/workspace/protected_files.h"
#include "engine/doc/catalog_field_kinds.h"

namespace sorbel {
namespace fs = std::filesystem;

namespace {

// Where a write to `text` lands: absolute, ".." resolved, and every link on the way followed,
// a link whose target does not exist yet included (the write would make it there).
fs::path landing_path(const std::string& text) {
  std::error_code ec;
  fs::path rest = fs::absolute(fs::path(text), ec);
  if (ec) rest = fs::path(text);
  fs::path at = rest.root_path();
  const fs::path relative = rest.relative_path();
  std::vector<fs::path> parts(relative.begin(), relative.end());
  // A bounded number of links, as the system bounds them: a loop ends.
  for (int links = 0; !parts.empty();) {
    const fs::path part = parts.front();
    parts.erase(parts.begin());
    // ".." climbs from where the links on the way led, as the system climbs.
    if (part == "..") {
      at = at.parent_path();
      continue;
    }
    if (part.empty() || part == ".") continue;
    fs::path next = at / part;
    if (fs::is_symlink(fs::symlink_status(next, ec)) && links++ < 40) {
      const fs::path target = fs::read_symlink(next, ec);
      if (!ec) {
        const fs::path joined = target.is_absolute() ? target : at / target;
        const fs::path joined_relative = joined.relative_path();
        std::vector<fs::path> more(joined_relative.begin(), joined_relative.end());
        more.insert(more.end(), parts.begin(), parts.end());
        parts = std::move(more);
        at = joined.root_path();
        continue;
      }
    }
    at = std::move(next);
  }
  return at;
}

bool judged(const std::string& text) {
  return !text.empty() && text.find("://") == std::string::npos && text.find("${") == std::string::npos;
}

// The part sink a chunked extract adds to each slice's document writes into the extract's own
// staging folder (.sorbel/chunks/<ledger>/): the engine's write, not the pipeline's.
bool chunk_part_of_the_engine(const PipelineNode& node, const fs::path& lands) {
  if (node.id != "sorbel_chunk_part") return false;
  for (fs::path folder = lands.parent_path(); folder.has_relative_path(); folder = folder.parent_path())
    if (folder.filename() == "chunks" && folder.parent_path().filename() == ".sorbel") return true;
  return false;
}

}  // namespace

std::optional<std::string> run_target_refusal(const std::vector<PipelineNode>& nodes,
                                              const std::optional<fs::path>& workspace, bool below_admin,
                                              const std::vector<fs::path>& engine_files) {
  std::optional<fs::path> root;
  if (workspace) {
    std::error_code ec;
    fs::path canonical = fs::canonical(*workspace, ec);
    if (!ec) root = std::move(canonical);
  }
  std::vector<fs::path> engine_landings;
  for (const fs::path& file : engine_files) engine_landings.push_back(landing_path(file.string()));
  for (const PipelineNode& node : nodes) {
    if (node.data.disabled.value_or(false) || !node.data.componentId || !node.data.properties) continue;
    const Json& props = node.data.properties->get();
    if (!props.is_object()) continue;
    for (const auto& [key, kind] : catalog_field_kinds(*node.data.componentId)) {
      if (kind != FieldKind::SavePath) continue;
      auto member = props.find(key);
      if (member == props.end() || !member->is_string()) continue;
      const std::string& text = member->get_ref<const std::string&>();
      if (!judged(text)) continue;
      const fs::path lands = landing_path(text);
      if (std::find(engine_landings.begin(), engine_landings.end(), lands) != engine_landings.end()) continue;
      const bool inside = root && path_is_within(*root, lands);
      const std::optional<ProtectedFileKind> protected_kind =
          inside ? protected_file_kind(*root, lands) : (root ? std::nullopt : protected_file_kind_anywhere(lands));
      if (protected_kind && !chunk_part_of_the_engine(node, lands))
        return fmt::format("node {}: {} {} is in a place that holds {}, which no run writes", node.id, key, text,
                           protected_file_contents(*protected_kind));
      if (!below_admin || !root) continue;
      if (!inside)
        return fmt::format("node {}: {} {} lies outside the workspace {}, and a run started below admin writes only "
                           "inside it",
                           node.id, key, text, utf8_lossy(root->string()));
      if (path_is_within(*root / "pipelines", lands))
        return fmt::format("node {}: {} {} lies in the workspace's pipelines folder, where only an admin deploys",
                           node.id, key, text);
    }
  }
  return std::nullopt;
}

std::optional<std::string> run_record_folders_refusal(const fs::path& workspace) {
  for (const char* name : {"state", "logs", "runs"}) {
    const fs::path folder = workspace / name;
    std::error_code ec;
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
