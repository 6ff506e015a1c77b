#include "engine/maintenance/cache_inventory.h"

#include <algorithm>
#include <system_error>
#include <tuple>

#include "engine/base/utf8.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// The listed sub-folders of `dir`; entries that cannot be read or are not folders are skipped.
std::vector<fs::path> cache_listable_subfolders(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code probe;
    fs::directory_iterator inner(it->path(), probe);
    if (!probe) out.push_back(it->path());
  }
  return out;
}

}  // namespace

std::vector<CachedStage> cache_inventory(const fs::path& workspace) {
  std::vector<CachedStage> stages;
  for (const fs::path& pipeline_dir : cache_listable_subfolders(workspace / "cache")) {
    for (const fs::path& node_dir : cache_listable_subfolders(pipeline_dir)) {
      CachedStage stage;
      stage.pipeline = utf8_lossy(pipeline_dir.filename().native());
      stage.node = utf8_lossy(node_dir.filename().native());
      std::error_code ec;
      fs::directory_iterator it(node_dir, ec);
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().extension() != ".parquet") continue;
        std::error_code size_ec;
        const auto size = it->file_size(size_ec);
        ++stage.files;
        if (!size_ec) stage.bytes += size;
      }
      if (stage.files > 0) stages.push_back(std::move(stage));
    }
  }
  std::sort(stages.begin(), stages.end(), [](const CachedStage& a, const CachedStage& b) {
    return std::tie(a.pipeline, a.node) < std::tie(b.pipeline, b.node);
  });
  return stages;
}

std::uint64_t clear_cached_stages(const fs::path& workspace,
                                  const std::optional<std::string>& pipeline) {
  std::uint64_t removed = 0;
  for (const CachedStage& stage : cache_inventory(workspace)) {
    if (pipeline && stage.pipeline != *pipeline) continue;
    // The folder is the one the listing found, by its own name: a name rewritten by a file-name
    // rule could point at another pipeline's outputs, which must never be removed in its place.
    // A name that is not UTF-8 no longer names a folder after the listing's replacement
    // characters, so it is passed over.
    const fs::path dir = workspace / "cache" / stage.pipeline / stage.node;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(dir, ec))) continue;
    fs::remove_all(dir, ec);
    if (!ec && !fs::exists(fs::symlink_status(dir, ec))) removed += stage.files;
  }
  return removed;
}

}  // namespace sorbel
