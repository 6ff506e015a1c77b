/*
 * A revision's pipelines are gathered by listing its files once and then asking git for each
 * candidate's text. A failed listing fails the whole call, while a single file that cannot be
 * shown or parsed is just left out. The two id helpers reduce catalog lists to sorted sets.
 */
#include "engine/lineage/revision_pipelines.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/files/pipeline_bytes.h"
#include "engine/base/utf8.h"
#include "engine/doc/doc_reader.h"
#include "engine/lineage/git_workspace.h"
#include "engine/lineage/list_steps.h"

namespace sorbel {

std::expected<std::vector<NamedPipelineDoc>, std::string> list_pipelines_at_revision(
    const std::filesystem::path& workspace, const std::string& revision) {
  // This runs first so that a refused revision never reaches a git command line.
  if (auto ok = check_git_revision(revision); !ok) return std::unexpected(ok.error());
  auto listing = run_git_in_workspace(
      workspace, {"ls-tree", "-r", "--name-only", "--end-of-options", revision, "--", "."});
  if (!listing) return std::unexpected(listing.error());

  std::vector<NamedPipelineDoc> docs;
  // The cursor only views the listing's text, so `listing` has to stay alive and unchanged
  // throughout the loop.
  LineCursor lines{*listing};
  while (auto path = next_nonempty_line(lines)) {
    if (!is_scan_pipeline_path(*path)) continue;
    // Each kept path starts a git process of its own, with its own time limit, so the total time
    // grows with the number of files. The path filter above saves a process for every other file.
    auto text = run_git_in_workspace(
        workspace, {"show", "--end-of-options", fmt::format("{}:./{}", revision, *path)});
    // The same cap as a pipeline file on disk: anything bigger is no pipeline.
    if (!text || text->size() > kMaxPipelineBytes) continue;
    auto doc = parse_json_text(strip_bom(*text));
    if (!doc || !doc->is_object()) continue;
    auto nodes = doc->find("nodes");
    if (nodes == doc->end() || !nodes->is_array()) continue;
    // Folders are not part of the id: "a/load.json" and "b/load.json" both give "load", and both
    // entries are kept.
    docs.push_back(
        {utf8_lossy(std::filesystem::path(*path).stem().native()), JsonValue(std::move(*doc))});
  }
  return docs;
}

std::set<std::string> asset_id_set(const std::vector<Asset>& assets) {
  std::set<std::string> ids;
  for (const Asset& a : assets) ids.insert(a.id);
  return ids;
}

std::set<std::string> pipeline_id_set(const std::vector<PipelineEntry>& pipelines) {
  std::set<std::string> ids;
  for (const PipelineEntry& p : pipelines) ids.insert(p.id);
  return ids;
}

}  // namespace sorbel
