#pragma once
// The workspace's pipeline documents as they were at a git revision, read through git without
// checking anything out and without touching the working tree, the index or the saved
// catalog: the same files the workspace scan would keep, in the shape node_asset_touches
// takes, so that a revision's catalog content can be set beside the working tree's.

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/lineage/asset_catalog.h"
#include "engine/lineage/workspace_scan.h"

namespace sorbel {

// The (pipeline id, document) pairs of the revision's pipeline files below the workspace, in
// the order git lists them: `git ls-tree -r --name-only <rev> -- .`, kept by the scan's rules
// (extension exactly "json", no skipped file or folder name), then `git show <rev>:./<path>`
// for each; a file git cannot show, or that is not JSON with a top-level `nodes` array, is
// passed over. The id is the path's file stem.
// Errors: the revision is refused when it begins with "-" (git would take it for an option);
// "git: {}. A revision can only be read from a git workspace." when git cannot be started;
// "git ls-tree: {}" with git's message when the listing fails (no repository, unknown
// revision).
std::expected<std::vector<NamedPipelineDoc>, std::string> list_pipelines_at_revision(
    const std::filesystem::path& workspace, const std::string& revision);

// The ids, sorted, each once.
std::set<std::string> asset_id_set(const std::vector<Asset>& assets);
std::set<std::string> pipeline_id_set(const std::vector<PipelineEntry>& pipelines);

}  // namespace sorbel
