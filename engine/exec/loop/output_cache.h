#pragma once
// The stage output cache: a cacheable stage whose settings, input rows and engine version are
// unchanged is restored from <workspace>/cache/<pipeline>/<node>/<key>.parquet instead of run.
// Nothing here fails a run.

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/exec/engine_context.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

struct PipelineNode;

inline constexpr std::string_view kEngineVersion = "0.0.1";

struct OutputCacheKey {
  std::filesystem::path dir;  // <workspace>/cache/<pipeline>/<node>
  std::string key;            // 64 lower-case hex digits
  bool operator==(const OutputCacheKey&) const = default;
};

// The cache's key of a JSON value: sha256_hex_of_json (engine/base/json/hash.h), the canonical
// hash that the row checkpoints use too.
std::string canonical_json_hash(const Json& value);

// The components whose stages may be cached.
bool is_cacheable_component(std::string_view component_id);
// Fills the stage's cache settings from its node: `cache_output` when the node asks with
// "cacheOutput": true and the component is cacheable, and `cache_key` = the config digest
// (canonical hash of the component id, the properties without cacheOutput and secret-named
// keys, and the declared schema). `cache_input` is the compiler's (the first "main" input).
void fill_output_cache_settings(PlanStage& stage, const PipelineNode& node);

// The stage's key, or none when it is not cached on this run: not cacheable, SORBEL_NO_CACHE
// set to anything but "0", no main input, no SORBEL_WORKSPACE, no Python fingerprint for
// code.python, or the input fingerprint query failed. The key never reads the input's rows
// beyond one count/hash-sum query run inside DuckDB. Reads `stage.cache_output` as the
// cacheable flag and `stage.cache_key` as the config digest.
std::optional<OutputCacheKey> outcache_key(const EngineContext& ctx, const std::string& database,
                                           const PlanStage& stage,
                                           const std::optional<std::string>& pipeline_name);
bool outcache_exists(const OutputCacheKey& key);
// CREATE OR REPLACE TABLE relation AS SELECT * FROM read_parquet(entry). `cancel` (may be
// null) stops DuckDB as run_duckdb_sql says.
Result<void> outcache_restore(const std::filesystem::path& duckdb_bin,
                              const std::filesystem::path& database, const std::string& relation,
                              const OutputCacheKey& key, const std::atomic<bool>* cancel = nullptr);
// COPY relation to <key>.writing.parquet, then rename to <key>.parquet. Failures (a cancel
// among them) are swallowed and leave no entry.
void outcache_store(const std::filesystem::path& duckdb_bin, const std::filesystem::path& database,
                    const std::string& relation, const OutputCacheKey& key,
                    const std::atomic<bool>* cancel = nullptr);
std::filesystem::path cache_entry_path(const OutputCacheKey& key);
std::string short_cache_key(std::string_view key);

// The run loop's use before a stage: computes the key, records it in `cache_keys` (node id ->
// key), and when an entry exists and restores, returns the stage's summary "reused cached
// output {short key}" (the stage is then not run). `key_out` receives the key for
// outcache_store_stage after a run.
std::optional<std::string> outcache_try_restore(const EngineContext& ctx,
                                                const std::string& database,
                                                const PlanStage& stage,
                                                const std::optional<std::string>& pipeline_name,
                                                std::map<std::string, std::string>& cache_keys,
                                                std::optional<OutputCacheKey>& key_out);
// The run loop's use after a stage that ran and succeeded: stores the entry and, when it
// exists afterwards, records it as the node's output (record_cached_output).
void outcache_store_stage(const EngineContext& ctx, const std::string& database,
                          const PlanStage& stage, const OutputCacheKey& key);

}  // namespace sorbel
