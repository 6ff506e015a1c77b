#include "engine/lineage/workspace_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/files/pipeline_bytes.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/doc/doc_reader.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// Paths compared component by component, each component by its bytes: at the first differing
// byte a "/" means that side's component ended first, so it sorts first; a path that is a
// prefix of the other sorts first. Cheaper than path's own element-wise compare, which builds
// a path per component.
bool path_components_less(const fs::path& a, const fs::path& b) {
  const std::string& x = a.native();
  const std::string& y = b.native();
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] == y[i]) continue;
    if (x[i] == '/') return true;
    if (y[i] == '/') return false;
    return static_cast<unsigned char>(x[i]) < static_cast<unsigned char>(y[i]);
  }
  return x.size() < y.size();
}

// A folder's identity, so that a folder reached again through a link is not entered twice.
std::pair<dev_t, ino_t> folder_identity(const struct stat& st) { return {st.st_dev, st.st_ino}; }

std::string pipeline_id_of(const fs::path& path) { return utf8_lossy(path.stem().native()); }

// Where the link at `path` leads, against `root` (a canonical path): at or below it, somewhere
// else, or nowhere (dangling, or a loop of links, which the listing treats like any entry it
// cannot read).
enum class LinkReach { Inside, Outside, Nowhere };

LinkReach link_reach(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  const fs::path target = fs::canonical(path, ec);
  if (ec) return LinkReach::Nowhere;
  auto t = target.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++t) {
    if (r->empty()) continue;  // the empty last element of a root that ends in "/"
    if (t == target.end() || *t != *r) return LinkReach::Outside;
  }
  return LinkReach::Inside;
}

// Says on standard error, once per link in this process (the catalog, its fingerprint and the
// listings scan the same workspace several times), that the scan did not follow it.
void warn_link_left_out(const fs::path& link) {
  static std::mutex mu;
  static std::set<std::string> warned;
  std::lock_guard lock(mu);
  if (!warned.insert(link.native()).second) return;
  std::fputs(fmt::format("sorbel: {} leads out of the workspace; the scan for pipeline files does "
                         "not follow it\n",
                         link.string())
                 .c_str(),
             stderr);
}

// The column name an element of a node's `schema` array gives: an object's text `name`, or the
// element itself when it is a text; nothing for a blank name.
const std::string* schema_column_name(const Json& element) {
  const Json* name = &element;
  if (element.is_object()) {
    auto it = element.find("name");
    if (it == element.end()) return nullptr;
    name = &*it;
  }
  if (!name->is_string()) return nullptr;
  const std::string& text = name->get_ref<const std::string&>();
  if (trim_view(text).empty()) return nullptr;
  return &text;
}

const std::string* scan_text_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

const Json& member_or_null(const Json& object, const char* key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

}  // namespace

bool is_scan_skipped_folder_name(std::string_view name) {
  return std::find(kScanSkippedFolderNames.begin(), kScanSkippedFolderNames.end(), name) !=
         kScanSkippedFolderNames.end();
}

bool is_scan_skipped_file_name(std::string_view name) {
  return std::find(kScanSkippedFileNames.begin(), kScanSkippedFileNames.end(), name) !=
         kScanSkippedFileNames.end();
}

bool is_scan_pipeline_path(std::string_view relative_path) {
  const fs::path path{std::string(relative_path)};
  if (path.extension() != ".json") return false;
  if (is_scan_skipped_file_name(path.filename().native())) return false;
  const fs::path folder = path.parent_path();
  for (const fs::path& component : folder) {
    if (is_scan_skipped_folder_name(component.native())) return false;
  }
  return true;
}

std::vector<fs::path> list_workspace_pipeline_files(const fs::path& workspace) {
  std::vector<fs::path> files;
  std::set<std::pair<dev_t, ino_t>> entered;
  std::vector<fs::path> stack{workspace};
  if (struct stat st {}; ::stat(workspace.c_str(), &st) == 0) entered.insert(folder_identity(st));
  // Where the workspace really is, so that a link can be told to stay inside or to leave it.
  std::error_code root_ec;
  const fs::path root = fs::canonical(workspace, root_ec);
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      const fs::path& path = entry.path();
      std::error_code type_ec;
      const bool link = entry.is_symlink(type_ec);
      // A link is followed only to what lies inside the workspace: a link to /usr or / would
      // have the scan read whatever it can reach.
      if (link && (root_ec || link_reach(path, root) == LinkReach::Outside)) {
        warn_link_left_out(path);
        continue;
      }
      // The entry's cached type answers for plain files and folders.
      if (entry.is_directory(type_ec)) {
        if (is_scan_skipped_folder_name(path.filename().native())) continue;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        if (!entered.insert(folder_identity(st)).second) continue;
        stack.push_back(path);
        continue;
      }
      if (path.extension() == ".json" && !is_scan_skipped_file_name(path.filename().native())) {
        files.push_back(path);
      }
    }
  }
  std::stable_sort(files.begin(), files.end(), path_components_less);
  return files;
}

std::vector<LoadedPipeline> load_workspace_pipelines(const fs::path& workspace) {
  std::vector<LoadedPipeline> out;
  for (fs::path& path : list_workspace_pipeline_files(workspace)) {
    auto bytes = read_pipeline_bytes(path);
    if (!bytes) continue;
    auto doc = parse_json_text(strip_bom(*bytes));
    if (!doc || !doc->is_object()) continue;
    auto nodes = doc->find("nodes");
    if (nodes == doc->end() || !nodes->is_array()) continue;
    std::string id = pipeline_id_of(path);
    out.push_back({std::move(id), std::move(path), JsonValue(std::move(*doc))});
  }
  return out;
}

std::vector<NamedPipelineDoc> load_workspace_pipeline_docs(const fs::path& workspace) {
  std::vector<NamedPipelineDoc> out;
  for (LoadedPipeline& p : load_workspace_pipelines(workspace)) {
    out.push_back({std::move(p.id), std::move(p.doc)});
  }
  return out;
}

Catalog node_asset_touches(const std::vector<NamedPipelineDoc>& docs) {
  Catalog catalog;
  std::map<std::string, Asset> assets;
  for (const NamedPipelineDoc& pipeline : docs) {
    const Json& doc = *pipeline.doc;
    if (!doc.is_object()) continue;
    auto nodes_it = doc.find("nodes");
    if (nodes_it == doc.end() || !nodes_it->is_array()) continue;
    const Json& nodes = *nodes_it;
    const std::string* name = scan_text_member(doc, "name");
    catalog.pipelines.push_back({pipeline.id, name ? *name : pipeline.id, nodes.size()});
    for (const Json& node : nodes) {
      const Json& data = member_or_null(node, "data");
      const std::string* component = scan_text_member(data, "componentId");
      const std::string component_id = component ? *component : std::string();
      TouchDirection direction;
      if (component_id.starts_with("src.")) {
        direction = TouchDirection::Read;
      } else if (component_id.starts_with("snk.")) {
        direction = TouchDirection::Write;
      } else {
        continue;
      }
      const std::string* node_text_id = scan_text_member(node, "id");
      const std::string node_id = node_text_id ? *node_text_id : std::string();
      auto identity = node_asset_identity(component_id, member_or_null(data, "properties"));
      if (!identity) {
        catalog.unresolved.push_back(
            {pipeline.id, node_id, component_id, identity.error().message()});
        continue;
      }
      std::string asset_id = identity->id;
      catalog.touches.push_back({pipeline.id, node_id, component_id, asset_id, direction});
      auto it = assets.try_emplace(std::move(asset_id), std::move(*identity)).first;
      const Json& schema = member_or_null(data, "schema");
      if (!schema.is_array()) continue;
      std::vector<std::string>& columns = it->second.columns;
      for (const Json& element : schema) {
        const std::string* column = schema_column_name(element);
        if (column && std::find(columns.begin(), columns.end(), *column) == columns.end()) {
          columns.push_back(*column);
        }
      }
    }
  }
  catalog.assets.reserve(assets.size());
  for (auto& [id, asset] : assets) catalog.assets.push_back(std::move(asset));
  return catalog;
}

}  // namespace sorbel
