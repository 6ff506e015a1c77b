#include "engine/connectors/remote/object_store/source.h"

#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "engine/base/files/parquet_columns.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/url/userinfo.h"
#include "engine/connectors/remote/object_store/glob.h"
#include "engine/connectors/remote/object_store/layer.h"
#include "engine/exec/duckdb/stage_probes.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// The most keys one listing reads to find a pattern's objects: a listing cut short would drop
// matches without a word.
constexpr std::uint64_t kMaxListedKeys = 200'000;

// The objects a location names: its key, or the keys its pattern matches.
Result<std::vector<StoreEntry>> objects_to_fetch(const ObjectLayerSettings& s, const StoreConnection& store,
                                                 const StoreLocation& where) {
  if (where.bucket.empty() || where.key.empty())
    return query_error(fmt::format("{} names no object", s.url));
  if (!object_key_has_glob(where.key)) return std::vector<StoreEntry>{{where.key, std::nullopt}};
  TRY_ASSIGN(std::vector<StoreEntry> listed,
             list_store_objects(store, where.bucket, object_glob_prefix(where.key), kMaxListedKeys + 1));
  if (listed.size() > kMaxListedKeys)
    return query_error(fmt::format("the {} under {}{}/{} are more than {}, the most one read lists; narrow the "
                                   "pattern's fixed part",
                                   s.store == ObjectStore::Azure ? "blobs" : "keys", where.scheme, where.bucket,
                                   object_glob_prefix(where.key), kMaxListedKeys));
  std::vector<StoreEntry> out;
  for (StoreEntry& entry : listed)
    if (object_glob_match(where.key, entry.key)) out.push_back(std::move(entry));
  if (out.empty()) return query_error(fmt::format("No files found that match the pattern \"{}\"", s.url));
  if (out.size() > kMaxLayerObjects)
    return query_error(fmt::format("{} matches more than {} objects", s.url, kMaxLayerObjects));
  return out;
}

// The objects of an S3, Cloud Storage or Azure Blob location, each streamed into the folder.
Result<std::pair<std::uint64_t, std::uint64_t>> fetch_store_objects(const NativeCall& call, const ObjectLayerSettings& s,
                                                                     const fs::path& folder, std::string& remote_root,
                                                                     std::vector<fs::path>& files) {
  TRY_ASSIGN(const StoreConnection store, layer_store_connection(s));
  const StoreLocation where = split_store_location(s.url);
  remote_root = where.scheme + where.bucket;
  TRY_ASSIGN(const std::vector<StoreEntry> wanted, objects_to_fetch(s, store, where));
  std::uint64_t bytes = 0;
  for (const StoreEntry& object : wanted) {
    if (call.ctx.cancelled()) return cancelled_error();
    const std::string shown = fmt::format("{}{}/{}", where.scheme, where.bucket, object.key);
    TRY_ASSIGN(const fs::path file, layer_file_path(s, folder, object.key, shown));
    const BodySender get = store_object_sender(store, where.bucket, object.key);
    TRY_ASSIGN(const std::uint64_t got, fetch_body_to_file(s, get, file, shown, object.size, call.ctx.cancel.get()));
    bytes += got;
    files.push_back(file);
  }
  return std::pair{static_cast<std::uint64_t>(wanted.size()), bytes};
}

Result<std::pair<std::uint64_t, std::uint64_t>> fetch_web_object(const NativeCall& call, const ObjectLayerSettings& s,
                                                                   const fs::path& folder, std::string& remote_root,
                                                                   std::vector<fs::path>& files) {
  const std::string shown = url_for_display(s.url);
  const std::string_view no_query = std::string_view(shown).substr(0, shown.find_first_of("?#"));
  remote_root = std::string(no_query.substr(0, no_query.rfind('/')));
  TRY_ASSIGN(const fs::path file, layer_file_path(s, folder, s.local_name, shown));
  BodySender get = http_get_sender(s.url, s.access.headers, false, shown, {});
  TRY_ASSIGN(const std::uint64_t got, fetch_body_to_file(s, get, file, shown, std::nullopt, call.ctx.cancel.get()));
  files.push_back(file);
  return std::pair<std::uint64_t, std::uint64_t>{1, got};
}

}  // namespace

namespace {

struct FetchedObjects {
  fs::path folder;
  std::string remote_root;
  std::pair<std::uint64_t, std::uint64_t> counted;  // objects, bytes
  std::vector<fs::path> files;                      // the copies, in the order fetched
};

// The location's objects, each streamed into a fresh folder of the run.
Result<FetchedObjects> fetch_layer_objects(const NativeCall& call, const ObjectLayerSettings& s) {
  FetchedObjects out;
  TRY_ASSIGN(out.folder, fresh_layer_folder(call, s));
  TRY_ASSIGN(out.counted, s.store == ObjectStore::Http
                              ? fetch_web_object(call, s, out.folder, out.remote_root, out.files)
                              : fetch_store_objects(call, s, out.folder, out.remote_root, out.files));
  return out;
}

std::string object_source_summary(const ObjectLayerSettings& s, const FetchedObjects& fetched) {
  return fmt::format("{}: read {} from {}", object_store_name(s.store),
                     fetched_summary(fetched.counted.first, fetched.counted.second),
                     s.store == ObjectStore::Http ? url_for_display(s.url) : s.url);
}

}  // namespace

Result<std::optional<NativeView>> plan_object_view(const NativeCall& call) {
  const ObjectLayerSettings s = object_layer_settings(call.settings.get());
  if (!s.view) return std::nullopt;
  TRY_ASSIGN(const FetchedObjects fetched, fetch_layer_objects(call, s));
  std::string view_sql = s.sql;
  replace_all(view_sql, kObjectLayerMarker, sql_path_text(fetched.folder));
  // A view of every row of one Parquet copy has the count its footer gives; any other is counted
  // in a DuckDB session of its own. A copy that cannot be counted leaves the stage to its
  // executor, which names the store location in what DuckDB says.
  std::optional<std::uint64_t> rows;
  if (s.footer_count && fetched.files.size() == 1 && !object_key_has_glob(s.local_name))
    if (auto counted = parquet_footer_row_count(fetched.files.front())) rows = *counted;
  if (!rows) rows = count_rebuilt_relation(call.ctx, view_sql + ";", s.node_id);
  if (!rows) return std::nullopt;
  return NativeView{std::move(view_sql), *rows, object_source_summary(s, fetched)};
}

Result<std::string> run_object_source(const NativeCall& call) {
  const ObjectLayerSettings s = object_layer_settings(call.settings.get());
  TRY_ASSIGN(const FetchedObjects fetched, fetch_layer_objects(call, s));
  TRY(run_layer_sql(call, s, fetched.folder, fetched.remote_root));
  return object_source_summary(s, fetched);
}

}  // namespace sorbel
