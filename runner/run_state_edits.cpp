/*
 * Lists or changes the saved watermarks and snapshot ids of one pipeline without running it.
 * run_pipeline_command asks wants_state_edits first and, if it says yes, calls run_state_edits and
 * ends there. Edits are applied by kind and not in command-line order: watermarks, snapshots,
 * clears, then the listing, which therefore comes after the changes. The first failure stops the
 * work, and nothing here undoes the edits made before it.
 */
#include "runner/run_state_edits.h"

#include <cstdio>

#include <fmt/format.h>

#include "engine/base/utf8.h"
#include "engine/incremental/watermarks.h"

namespace sorbel {

bool wants_state_edits(const RunOptions& o) {
  return o.list_watermarks || !o.set_watermarks.empty() || !o.set_snapshots.empty() ||
         !o.clear_watermarks.empty();
}

std::expected<void, std::string> run_state_edits(const RunOptions& o) {
  // A bare pipeline file name means the current folder, the same workspace a run of it uses.
  std::filesystem::path workspace = ".";
  // An explicit workspace wins. Otherwise "jobs/daily.json" gives "jobs", while "daily.json" has
  // an empty parent and keeps ".".
  if (o.workspace) workspace = *o.workspace;
  else if (o.pipeline && !o.pipeline->parent_path().empty()) workspace = o.pipeline->parent_path();
  std::string name;
  // Without --name the file stem is used, so "jobs/daily.json" gives "daily".
  if (o.name) name = *o.name;
  else if (o.pipeline) name = utf8_lossy(o.pipeline->stem().string());
  else return std::unexpected(std::string("need --name or --pipeline to resolve the state folder"));

  for (const WatermarkEdit& e : o.set_watermarks) {
    if (auto done = set_incremental_watermark(workspace, name, e.node, e.value, e.sql_type); !done)
      return std::unexpected(fmt::format("set watermark {}: {}", e.node, done.error().message()));
    std::printf("set watermark  %s = %s (%s)\n", e.node.c_str(), e.value.c_str(), e.sql_type.c_str());
  }
  for (const SnapshotEdit& e : o.set_snapshots) {
    if (auto done = set_snapshot_watermark(workspace, name, e.node, e.snapshot_id); !done)
      return std::unexpected(fmt::format("set snapshot {}: {}", e.node, done.error().message()));
    std::printf("set snapshot   %s = %llu\n", e.node.c_str(), static_cast<unsigned long long>(e.snapshot_id));
  }
  // Runs after both set loops, so a node that is set and cleared in one command is cleared last.
  for (const std::string& node : o.clear_watermarks) {
    if (auto done = clear_watermark(workspace, name, node); !done)
      return std::unexpected(fmt::format("clear watermark {}: {}", node, done.error().message()));
    std::printf("cleared        %s\n", node.c_str());
  }
  if (o.list_watermarks) {
    auto entries = list_watermarks(workspace, name);
    if (entries.empty()) {
      std::printf("(no saved watermarks for '%s' under %s)\n", name.c_str(),
                  utf8_lossy(workspace.string()).c_str());
    } else {
      std::printf("saved watermarks for '%s':\n", name.c_str());
      for (const WatermarkEntry& e : entries) {
        // Pads the node id to 24 columns; a longer id is printed whole and pushes the rest of its
        // line to the right.
        std::string line = fmt::format("  {:<24} {} = {}", e.node_id, e.kind, e.value);
        if (e.value_type) line += fmt::format(" ({})", *e.value_type);
        std::printf("%s\n", line.c_str());
      }
    }
  }
  std::fflush(stdout);
  return {};
}

}  // namespace sorbel
