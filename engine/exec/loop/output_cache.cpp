/*
 * Decides whether a stage's output can be reused and moves it between DuckDB tables and Parquet
 * files. A digest of the stage's settings is put on the plan stage first; just before the stage
 * would run, that digest is hashed together with a fingerprint of the input rows and the engine
 * version to name one file. If that file exists and loads, its rows become the stage's table;
 * otherwise the caller keeps the computed key and uses it to save the table after the run. The
 * input table must already be filled when the key is computed, since its rows are counted and
 * hashed then.
 */
#include "engine/exec/loop/output_cache.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/hash.h"
#include "engine/base/sha256.h"
#include "engine/doc/doc_writer.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/base/sql/text.h"
#include "engine/exec/duckdb/driver.h"
#include "engine/exec/duckdb/kept_parquet.h"
#include "engine/base/files/partial_file.h"
#include "engine/exec/python/environment.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/plan/asset_identity.h"
#include "engine/plan/plan_helpers.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// The result has no surrounding quotes: outcache_store adds them itself when it builds the COPY
// script. Separators are turned first, so C:\w\a becomes C:/w/a.
std::string path_sql_text(const fs::path& p) {
  std::string s = p.string();
  std::replace(s.begin(), s.end(), '\\', '/');
  return escape_sql_literal(s);
}

std::string json_compact(const Json& v) { return v.dump(); }

}  // namespace

std::string canonical_json_hash(const Json& value) { return sha256_hex_of_json(value); }

bool is_cacheable_component(std::string_view id) {
  return id == "src.pdf" || id == "src.xml" || id == "src.html" || id == "code.python" ||
         id == "code.javascript" || id == "code.wasm";
}

void fill_output_cache_settings(PlanStage& stage, const PipelineNode& node) {
  const std::string cid = node.data.componentId.value_or("");
  const Json* props = node.data.properties ? &**node.data.properties : nullptr;
  bool asked = false;
  if (props && props->is_object()) {
    auto it = props->find("cacheOutput");
    // Only a JSON true counts; the string "true" or the number 1 leaves the stage uncached.
    asked = it != props->end() && it->is_boolean() && it->get<bool>();
  }
  stage.cache_output = asked && is_cacheable_component(cid);
  if (!stage.cache_output) {
    // Clearing the digest keeps a stage that is not cached from carrying one left by an earlier
    // fill.
    stage.cache_key.clear();
    return;
  }
  // The component id is hashed too, so two components with identical properties get different
  // digests.
  Json settings = Json::object();
  settings["component"] = cid;
  Json kept = Json::object();
  if (props && props->is_object())
    for (const auto& [k, v] : props->items())
      if (k != "cacheOutput" && !is_secret_property_name(k)) kept[k] = v;
  settings["properties"] = std::move(kept);
  // A node without a declared schema hashes null here, so adding a schema later changes the
  // digest.
  settings["schema"] = node.data.schema ? serialize_column(*node.data.schema) : Json();
  stage.cache_key = canonical_json_hash(settings);
}

std::optional<OutputCacheKey> outcache_key(const EngineContext& ctx, const std::string& database,
                                           const PlanStage& stage,
                                           const std::optional<std::string>& pipeline_name) {
  // The checks on flags and the input name come before the Python fingerprint and the input query,
  // so a stage that is not cached pays for neither.
  if (!stage.cache_output) return std::nullopt;
  if (ctx.settings.no_cache) return std::nullopt;
  if (!stage.cache_input) return std::nullopt;
  auto settled = ctx.settings.workspace_path();
  if (!settled) return std::nullopt;
  fs::path workspace = *settled;
  std::string config = stage.cache_key;
  if (stage.component_id == "code.python") {
    // No installed package, no hash: the stage always runs.
    auto fp = python_env_fingerprint(workspace).environmentHash;
    if (!fp) return std::nullopt;
    // A digest ab12 with an environment hash cd34 gives ab12:cd34, so a changed environment misses
    // the old entry even when the settings are the same.
    config = fmt::format("{}:{}", config, *fp);
  }
  // Row count and an order-independent sum of row hashes, computed inside DuckDB: the input's
  // rows never leave the database to make the key.
  auto rows = duckdb_query_json_rows(
      ctx, database,
      fmt::format("SELECT count(*) AS n, coalesce(sum(hash(t::VARCHAR)::HUGEINT), 0)::VARCHAR AS h "
                  "FROM {} t",
                  quote_ident(*stage.cache_input)));
  // An empty input is not a failure: the query still returns one row, with a count of 0 and a sum
  // that coalesce turns from NULL into 0. Duplicate rows count as well, since every copy adds its
  // hash to the sum.
  if (!rows) return std::nullopt;
  std::string n_text, h_text;
  if (!rows->empty() && (*rows)[0]->is_object()) {
    const Json& row = *(*rows)[0];
    if (auto n = row.find("n"); n != row.end()) n_text = json_compact(*n);
    // The sum was cast to VARCHAR, which keeps a HUGEINT exact in JSON. As a JSON string it keeps
    // its quotes when dumped, so 3 rows with sum 95 are hashed as 3:"95".
    if (auto h = row.find("h"); h != row.end()) h_text = json_compact(*h);
  }
  std::string pipeline = pipeline_name ? sanitize_path_segment(*pipeline_name) : std::string();
  if (pipeline.empty()) pipeline = "pipeline";
  std::string node = sanitize_path_segment(stage.node_id);
  if (node.empty()) node = "pipeline";
  // The pipeline name and node id stay out of the hash and act through the folder alone.
  Json doc = Json::object();
  doc["config"] = config;
  doc["input"] = fmt::format("{}:{}", n_text, h_text);
  // Raising the version changes every key, so entries stored by an older engine are no longer
  // matched.
  doc["engine"] = std::string(kEngineVersion);
  return OutputCacheKey{workspace / "cache" / pipeline / node, canonical_json_hash(doc)};
}

fs::path cache_entry_path(const OutputCacheKey& key) {
  return key.dir / fmt::format("{}.parquet", key.key);
}

// For messages only; a key shorter than 12 characters comes back whole, because substr stops at
// the end.
std::string short_cache_key(std::string_view key) { return std::string(key.substr(0, 12)); }

bool outcache_exists(const OutputCacheKey& key) {
  // With an error code the check does not throw, and a path that cannot be examined counts as a
  // missing entry.
  std::error_code ec;
  return fs::is_regular_file(cache_entry_path(key), ec);
}

Result<void> outcache_restore(const fs::path& duckdb_bin, const fs::path& database,
                              const std::string& relation, const OutputCacheKey& key,
                              const std::atomic<bool>* cancel) {
  // The entry comes back with the types it was stored with (kept_parquet.h).
  TRY_ASSIGN(std::string read, kept_parquet_read_sql_on(duckdb_bin, database, path_sql_text(cache_entry_path(key)), cancel));
  return run_duckdb_sql(duckdb_bin, database,
                        fmt::format("CREATE OR REPLACE TABLE {} AS {}", quote_ident(relation), read), cancel);
}

void outcache_store(const fs::path& duckdb_bin, const fs::path& database,
                    const std::string& relation, const OutputCacheKey& key,
                    const std::atomic<bool>* cancel) {
  std::error_code ec;
  fs::create_directories(key.dir, ec);
  // A folder that already exists sets no error, so repeated stores pass this point.
  if (ec) return;
  // The entry is written under a fresh, exclusively created name and renamed into place, so a
  // reader never finds half an entry and nothing planted beside it is written through. DuckDB
  // must write the file itself, not a "tmp_" file of its own beside it.
  auto partial = PartialFile::create(cache_entry_path(key));
  if (!partial) return;
  // Every value and type kept, a HUGEINT or an INTERVAL too (kept_parquet.h).
  auto copied = run_duckdb_sql(
      duckdb_bin, database,
      kept_parquet_copy_script_of(relation, fmt::format("'{}'", path_sql_text(partial->path())),
                               ", COMPRESSION ZSTD, USE_TMP_FILE false"),
      cancel);
  if (!copied) return;  // the partial file goes with its owner
  (void)partial->publish();
}

std::optional<std::string> outcache_try_restore(const EngineContext& ctx,
                                                const std::string& database,
                                                const PlanStage& stage,
                                                const std::optional<std::string>& pipeline_name,
                                                std::map<std::string, std::string>& cache_keys,
                                                std::optional<OutputCacheKey>& key_out) {
  // Set before anything can return, so the caller still holds the key after a miss or a failed
  // restore and can store under it.
  key_out = outcache_key(ctx, database, stage, pipeline_name);
  if (!key_out) return std::nullopt;
  // Recorded before the lookup, so a miss leaves its key in the map too; a later attempt at the
  // same node overwrites it.
  cache_keys.insert_or_assign(stage.node_id, key_out->key);
  if (!outcache_exists(*key_out)) return std::nullopt;
  // A restore that fails (a corrupt entry) is not reported: the stage simply runs.
  if (!outcache_restore(ctx.duckdb_bin, database, stage.node_id, *key_out, ctx.cancel.get())) return std::nullopt;
  return fmt::format("reused cached output {}", short_cache_key(key_out->key));
}

void outcache_store_stage(const EngineContext& ctx, const std::string& database,
                          const PlanStage& stage, const OutputCacheKey& key) {
  // The node id doubles as the table name, here and in outcache_try_restore, so a restored table
  // stands where the stage would have written its own.
  outcache_store(ctx.duckdb_bin, database, stage.node_id, key, ctx.cancel.get());
  fs::path entry = cache_entry_path(key);
  std::error_code ec;
  // outcache_store reports nothing back, so the file on disk is the sign that there is an entry to
  // record.
  if (!fs::is_regular_file(entry, ec)) return;
  record_cached_output(ctx, stage.node_id, entry, key.key, parquet_column_names(ctx, entry));
}

}  // namespace sorbel
