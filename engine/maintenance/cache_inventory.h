#pragma once
// What the stage-output cache of a workspace holds (<workspace>/cache/<pipeline>/<node>/
// <key>.parquet), and dropping it. Everything there can be recomputed by a run.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sorbel {

// One node folder of the cache that holds at least one Parquet file.
struct CachedStage {
  std::string pipeline;  // the pipeline folder's name
  std::string node;      // the node folder's name
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const CachedStage&) const = default;
};

// The cached stages, sorted by pipeline, then node (byte order). Only files whose extension is
// exactly "parquet" count, so an entry still being written (".writing.parquet" aside, any other
// name) is not one. Folders that cannot be listed are skipped; never fails.
std::vector<CachedStage> cache_inventory(const std::filesystem::path& workspace);

// Removes the node folder of every cached stage, or of those of `pipeline` (compared byte for
// byte with the folder name), and returns the number of Parquet files so removed. A folder that
// cannot be removed is passed over and counts nothing; never fails.
std::uint64_t clear_cached_stages(const std::filesystem::path& workspace,
                                  const std::optional<std::string>& pipeline);

}  // namespace sorbel
