#include "engine/incremental/saved_state_commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/utf8.h"
#include "engine/incremental/column_padding_internal.h"
#include "engine/incremental/watermarks.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

std::string saved_state_listing(const std::string& name, const std::string& shown_workspace,
                                const std::vector<WatermarkEntry>& entries, bool json) {
  if (json) {
    Json o = Json::object();
    o["pipeline"] = name;
    o["workspace"] = shown_workspace;
    o["entries"] = watermark_entries_to_value(entries);
    return o.dump(2) + "\n";
  }
  if (entries.empty()) return fmt::format("(no saved state for '{}' under {})\n", name, shown_workspace);
  std::string out = fmt::format("saved state for '{}':\n", name);
  for (const auto& e : entries) {
    out += fmt::format("  {} {} {}", pad_right_bytes(e.node_id, 24), pad_right_bytes(e.kind, 12), e.value);
    if (e.value_type) out += fmt::format(" ({})", *e.value_type);
    if (!e.editable) out += "   [clear only]";
    out += "\n";
  }
  return out;
}

std::expected<std::string, std::string> saved_state_set(const fs::path& ws, const std::string& name,
                                                        const SavedStateRequest& r) {
  if (!r.node) return std::unexpected(std::string("set needs --node"));
  const std::string& node = *r.node;
  Json o = Json::object();
  o["set"] = node;
  if (r.snapshot) {
    if (r.value) return std::unexpected(std::string("give --value or --snapshot, not both"));
    auto done = set_snapshot_watermark(ws, name, node, *r.snapshot);
    if (!done) return std::unexpected(fmt::format("set {}: {}", node, done.error().message()));
    o["snapshot_id"] = *r.snapshot;
    return r.json ? o.dump(2) + "\n" : fmt::format("set {} = snapshot {}\n", node, *r.snapshot);
  }
  if (!r.value) return std::unexpected(std::string("set needs --value or --snapshot"));
  auto done = set_incremental_watermark(ws, name, node, *r.value, r.type);
  if (!done) return std::unexpected(fmt::format("set {}: {}", node, done.error().message()));
  const std::string type = r.type.value_or("VARCHAR");
  o["value"] = *r.value;
  o["type"] = type;
  return r.json ? o.dump(2) + "\n" : fmt::format("set {} = {} ({})\n", node, *r.value, type);
}

}  // namespace

std::expected<std::string, std::string> run_saved_state_command(const SavedStateRequest& r) {
  std::string workspace;
  if (r.workspace) workspace = *r.workspace;
  else if (r.pipeline) workspace = fs::path(*r.pipeline).parent_path().string();
  else if (r.env_workspace) workspace = *r.env_workspace;
  else workspace = ".";
  std::string name;
  if (r.name) {
    name = *r.name;
  } else if (r.pipeline) {
    const fs::path file = fs::path(*r.pipeline).filename();
    if (file.empty() || file == "." || file == "..")
      return std::unexpected(std::string("cannot read a pipeline name from that path"));
    name = file.stem().string();
  } else {
    return std::unexpected(std::string("need --pipeline (or --name) to know whose state to look at"));
  }
  const std::string verb = r.verb.value_or("");
  // An empty folder text (a bare pipeline file name) is the current folder.
  const fs::path ws = workspace.empty() ? fs::path(".") : fs::path(workspace);
  if (verb == "list") return saved_state_listing(name, workspace, list_watermarks(ws, name), r.json);
  if (verb == "set") return saved_state_set(ws, name, r);
  if (verb == "clear") {
    if (!r.node) return std::unexpected(std::string("clear needs --node"));
    auto done = clear_watermark(ws, name, *r.node);
    if (!done) return std::unexpected(fmt::format("clear {}: {}", *r.node, done.error().message()));
    if (!r.json) return fmt::format("cleared {}\n", *r.node);
    Json o = Json::object();
    o["cleared"] = *r.node;
    return o.dump(2) + "\n";
  }
  return std::unexpected(fmt::format("unknown backfill verb {} - expected list, set or clear", verb));
}

std::expected<void, std::string> apply_saved_state_edits(
    const SavedStateEdits& edits, const std::function<void(std::string_view)>& print) {
  // A bare pipeline file name means the current folder, the same workspace a run of it uses.
  fs::path workspace = ".";
  if (edits.workspace) workspace = *edits.workspace;
  else if (edits.pipeline && !edits.pipeline->parent_path().empty()) workspace = edits.pipeline->parent_path();
  std::string name;
  if (edits.name) name = *edits.name;
  else if (edits.pipeline) name = utf8_lossy(edits.pipeline->stem().string());
  else return std::unexpected(std::string("need --name or --pipeline to resolve the state folder"));

  for (const SavedValueEdit& e : edits.values) {
    if (auto done = set_incremental_watermark(workspace, name, e.node, e.value, e.sql_type); !done)
      return std::unexpected(fmt::format("set watermark {}: {}", e.node, done.error().message()));
    print(fmt::format("set watermark  {} = {} ({})\n", e.node, e.value, e.sql_type));
  }
  for (const SavedSnapshotEdit& e : edits.snapshots) {
    if (auto done = set_snapshot_watermark(workspace, name, e.node, e.snapshot_id); !done)
      return std::unexpected(fmt::format("set snapshot {}: {}", e.node, done.error().message()));
    print(fmt::format("set snapshot   {} = {}\n", e.node, e.snapshot_id));
  }
  for (const std::string& node : edits.clears) {
    if (auto done = clear_watermark(workspace, name, node); !done)
      return std::unexpected(fmt::format("clear watermark {}: {}", node, done.error().message()));
    print(fmt::format("cleared        {}\n", node));
  }
  if (!edits.list) return {};
  const std::vector<WatermarkEntry> entries = list_watermarks(workspace, name);
  if (entries.empty()) {
    print(fmt::format("(no saved watermarks for '{}' under {})\n", name, utf8_lossy(workspace.string())));
    return {};
  }
  print(fmt::format("saved watermarks for '{}':\n", name));
  for (const WatermarkEntry& e : entries) {
    std::string line = fmt::format("  {:<24} {} = {}", e.node_id, e.kind, e.value);
    if (e.value_type) line += fmt::format(" ({})", *e.value_type);
    print(line + "\n");
  }
  return {};
}

}  // namespace sorbel
