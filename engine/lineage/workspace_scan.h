#pragma once
// Which files of a workspace are pipeline files, loading them as JSON documents, and turning
// the source and sink nodes of a set of documents into asset catalog content. The catalog, its
// fingerprint, the console's and editor's listings, the affected sets and the release build
// all see the same files in the same order through it.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json/value.h"
#include "engine/lineage/asset_catalog.h"

namespace sorbel {

// Folders never entered, at any depth below the workspace (exact, case-sensitive names).
inline constexpr std::array<std::string_view, 8> kScanSkippedFolderNames = {
    "runs", "logs", "connections", "node_modules", ".sorbel", ".git", "target", "batches"};
// Files never listed, wherever they lie (exact, case-sensitive names).
inline constexpr std::array<std::string_view, 7> kScanSkippedFileNames = {
    "owners.json",   "alerts.json",     "schedules.json", "panel-schedules.json",
    "sorbel.json",   "repository.json", "catalog.json"};

bool is_scan_skipped_folder_name(std::string_view name);
bool is_scan_skipped_file_name(std::string_view name);
// Whether a workspace-relative path ("pipelines/daily.json", "/" separated) names a pipeline
// file by the listing's rules: extension exactly "json", a file name not skipped, and no
// folder component skipped. For file lists that do not come from a walk (a git revision).
bool is_scan_pipeline_path(std::string_view relative_path);

// A pipeline file as loaded: its id (the file stem, as text), its path and its JSON document.
struct LoadedPipeline {
  std::string id;
  std::filesystem::path path;
  JsonValue doc;
};

// A pipeline document without its path: (pipeline id, document).
struct NamedPipelineDoc {
  std::string id;
  JsonValue doc;
};

// The pipeline files below the workspace: every file whose extension is exactly "json" and
// whose name is not skipped, in folders whose names are not skipped (the workspace folder
// itself is never tested). Links (to folders and to files) are followed only when they lead
// to a place inside the workspace; a link that leads out of it is neither listed nor entered,
// and is named once on standard error. Each folder is entered once, so a link cycle ends.
// Sorted by path, component by component in byte order ("a/b.json" before "a.json"). Folders
// and entries that cannot be read are passed over; never fails.
std::vector<std::filesystem::path> list_workspace_pipeline_files(
    const std::filesystem::path& workspace);

// The listed files that read (as regular files within the pipeline size cap), parse as JSON
// after a leading byte-order mark is dropped, and have a top-level `nodes` array; in listing
// order, the rest passed over without a message.
std::vector<LoadedPipeline> load_workspace_pipelines(const std::filesystem::path& workspace);
std::vector<NamedPipelineDoc> load_workspace_pipeline_docs(const std::filesystem::path& workspace);

// The catalog content of the documents, in their order: a pipeline entry per document with a
// `nodes` array, a touch per `src.`/`snk.` node whose asset node_asset_identity names (an
// unresolved entry with its error text otherwise), assets ascending by id with the kind of the
// first node that named them and the union of the nodes' schema column names. `builtFrom` is
// none. Never fails.
Catalog node_asset_touches(const std::vector<NamedPipelineDoc>& docs);

}  // namespace sorbel
