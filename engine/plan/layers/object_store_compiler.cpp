#include "engine/plan/layers/object_store_compiler.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/reach/stage_reach.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/url/userinfo.h"
#include "engine/builders/source_builders.h"
#include "engine/doc/node_props.h"
#include "engine/plan/compile_helpers.h"
#include "engine/plan/layers/extension_route.h"
#include "engine/plan/layers/layered_stage.h"
#include "engine/plan/compilers/remote_access_settings.h"
#include "engine/plan/compilers/sink_compiler.h"
#include "engine/plan/compilers/sql_stage_compiler.h"
#include "engine/readers/cloud_secrets.h"
#include "engine/readers/file_readers.h"
#include "engine/readers/remote_location.h"
#include "engine/readers/sink_sql.h"

namespace sorbel {

namespace {

struct StoreScheme {
  std::string_view prefix;
  ObjectStore store;
};
// The locations the layer fetches, by their prefix (the scheme in any letter case). Anything
// else is a local path, which DuckDB reads without an extension.
constexpr StoreScheme kStoreSchemes[] = {
    {"s3://", ObjectStore::S3},   {"s3a://", ObjectStore::S3},        {"gs://", ObjectStore::Gcs},
    {"gcs://", ObjectStore::Gcs}, {"az://", ObjectStore::Azure},      {"azure://", ObjectStore::Azure},
    {"http://", ObjectStore::Http}, {"https://", ObjectStore::Http},  {"hf://", ObjectStore::HuggingFace},
};

struct Located {
  ObjectStore store;
  std::string_view rest;  // after the scheme
};

std::optional<Located> locate(std::string_view url) {
  for (const StoreScheme& s : kStoreSchemes)
    if (url.size() >= s.prefix.size() && iequals_ascii(url.substr(0, s.prefix.size()), s.prefix))
      return Located{s.store, url.substr(s.prefix.size())};
  return std::nullopt;
}

// The file nodes the layer reads from and writes to a remote path: the readers of an object
// store's sources (Parquet, CSV, TSV, JSON) and the COPY sinks of the same formats.
constexpr std::string_view kLayerFileSources[] = {"src.parquet", "src.csv", "src.tsv", "src.json", "src.jsonl"};
constexpr std::string_view kLayerFileSinks[] = {"snk.parquet", "snk.csv", "snk.tsv", "snk.json", "snk.jsonl"};

bool one_of_ids(std::string_view id, std::span<const std::string_view> ids) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

bool is_layer_file_node(std::string_view id) {
  return one_of_ids(id, kLayerFileSources) || one_of_ids(id, kLayerFileSinks);
}

// Where a node's SQL reads or writes: a file node's path, trimmed; a storage source's object
// URL; a storage sink's location.
std::string node_location(std::string_view component_id, const Json& props) {
  if (is_path_file_component(component_id)) return std::string(trim_view(json_get_string(props, "path").value_or("")));
  if (component_id.starts_with("snk.")) return object_store_location(component_id, props);
  return cloud_object_url(cloud_storage_kind(component_id), props);
}

// A file name of letters, digits, ".", "-" and "_": what a web address's last path segment
// becomes in the local folder. The ending stays, so DuckDB still sees ".csv.gz" as compressed.
std::string local_file_name(std::string_view segment) {
  std::string out;
  for (char c : segment) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_';
    out += keep ? c : '_';
  }
  if (out.empty() || out == "." || out == "..") return "object";
  return out;
}

// The property a node's location came from, for messages: its object's address (path, else url),
// else the key its bucket is given with.
std::string_view location_property(const Json& props) {
  if (prop_non_empty_text(props, "path")) return "path";
  if (prop_non_empty_text(props, "url")) return "url";
  return "key";
}

// The last path segment of a web address, without its query and fragment.
std::string_view last_url_segment(std::string_view rest) {
  rest = rest.substr(0, rest.find_first_of("?#"));
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  rest = rest.substr(slash);
  return rest.substr(rest.rfind('/') + 1);
}

// The path of a source's local copy below the folder: an object's key pattern as written (the
// folder mirrors the keys, so DuckDB's own glob over it finds exactly the fetched objects), a
// dataset file's path in its repository, a web file's name.
std::string local_relative_path(const Located& where, std::string_view hf_path) {
  switch (where.store) {
    case ObjectStore::S3:
    case ObjectStore::Gcs:
    case ObjectStore::Azure: {
      const std::size_t slash = where.rest.find('/');
      return slash == std::string_view::npos ? std::string() : std::string(where.rest.substr(slash + 1));
    }
    case ObjectStore::HuggingFace: return std::string(hf_path);
    case ObjectStore::Http: return local_file_name(last_url_segment(where.rest));
  }
  return {};
}

bool holds_marker(const Json& props) {
  return props.dump().find("\\u001fsorbel-objects\\u001f") != std::string::npos;
}

// Whether a file node's properties hold a connection of their own (merged from a connection
// file its connectionRef names).
bool holds_own_connection(ObjectStore store, const Json& props) {
  if (store == ObjectStore::Azure)
    return prop_trimmed_text(props, "connectionString") || prop_trimmed_text(props, "accountName");
  return s3_client_config(props).has_value();
}

// The access a stage needs for its store, from the node's properties. A file node without a
// connection of its own (from a connection file) has its connection lent by the pipeline's
// storage nodes, else the environment's.
Result<void> fill_access(ObjectLayerSettings& s, const Json& props, bool borrows = false) {
  const bool file_node = (borrows || is_layer_file_node(s.component_id)) && !holds_own_connection(s.store, props);
  switch (s.store) {
    case ObjectStore::S3:
    case ObjectStore::Gcs: {
      S3ClientConfig config = file_node ? S3ClientConfig{.region = "us-east-1"}
                                        : s3_client_config(props).value_or(s3_store_connection(props));
      if (s.store == ObjectStore::Gcs) {
        // Cloud Storage's interoperable XML API takes SigV4 with HMAC keys, path-style, on its
        // own host; "auto" is the region it signs for.
        if (file_node || !prop_trimmed_text(props, "endpoint")) config.endpoint = "storage.googleapis.com";
        if (file_node || !prop_trimmed_text(props, "region")) config.region = "auto";
        if (file_node || !prop_trimmed_text(props, "urlStyle")) config.url_style = "path";
      }
      s.environment_keys = !file_node && json_get_string(props, "cloudAuth") == "environment";
      s.environment_fallback = file_node;
      if (s.environment_keys) {
        config.access_key.clear();
        config.secret_key.clear();
        config.session_token.reset();
      }
      s.access.s3 = std::move(config);
      break;
    }
    case ObjectStore::Azure: {
      s.environment_fallback = file_node;
      if (file_node) break;
      s.environment_keys = json_get_string(props, "cloudAuth") == "environment";
      TRY_ASSIGN(s.azure, azure_blob_config(props));
      if (s.environment_keys && s.azure) {
        s.azure->key.clear();
        s.azure->sas.clear();
      }
      break;
    }
    case ObjectStore::HuggingFace:
      if (auto token = prop_trimmed_text(props, "token"))
        s.access.headers.emplace_back("Authorization", fmt::format("Bearer {}", *token));
      break;
    case ObjectStore::Http: break;
  }
  return {};
}

}  // namespace

Result<ObjectLayerSettings> node_layer_settings(const NodeCompileArgs& args, ObjectStore store, const std::string& url) {
  ObjectLayerSettings s;
  s.node_id = args.node.id;
  s.component_id = std::string(args.component_id);
  s.store = store;
  s.url = url;
  if (auto filled = fill_access(s, args.props); !filled) return node_refusal(args, filled.error().message());
  return s;
}

void declare_object_layer(const ObjectLayerSettings& s, ReachAccess access) {
  declare_path(s.url, access, ReachShape::File, "path");
  std::string credential;
  std::string endpoint;
  switch (s.store) {
    case ObjectStore::S3:
    case ObjectStore::Gcs:
      if (s.access.s3) {
        const S3ClientConfig& c = *s.access.s3;
        endpoint = c.endpoint.value_or(c.region.empty() ? std::string("s3.amazonaws.com")
                                                        : fmt::format("s3.{}.amazonaws.com", c.region));
        if (!c.access_key.empty() || !c.secret_key.empty()) credential = "accessKey";
      }
      break;
    case ObjectStore::Azure:
      if (s.azure) {
        endpoint = !s.azure->endpoint.empty() ? s.azure->endpoint
                                              : fmt::format("{}.blob.core.windows.net", s.azure->account);
        if (!s.azure->key.empty()) credential = "accountKey";
        else if (!s.azure->sas.empty()) credential = "sasToken";
      }
      break;
    case ObjectStore::Http: return;  // the location is the address
    case ObjectStore::HuggingFace:
      endpoint = "huggingface.co";
      for (const auto& [name, _] : s.access.headers)
        if (iequals_ascii(name, "Authorization")) credential = "token";
      break;
  }
  if (s.environment_keys || s.environment_fallback) credential = credential.empty() ? "environment" : credential + ", environment";
  if (!endpoint.empty()) declare_host(endpoint, "endpoint", credential);
}

const char* object_store_name(ObjectStore store) {
  switch (store) {
    case ObjectStore::S3: return "s3";
    case ObjectStore::Gcs: return "gcs";
    case ObjectStore::Azure: return "azure";
    case ObjectStore::Http: return "http";
    case ObjectStore::HuggingFace: return "huggingface";
  }
  return "s3";
}

std::optional<ObjectStore> object_store_from_name(std::string_view name) {
  for (ObjectStore store : {ObjectStore::S3, ObjectStore::Gcs, ObjectStore::Azure, ObjectStore::Http, ObjectStore::HuggingFace})
    if (name == object_store_name(store)) return store;
  return std::nullopt;
}

Json object_layer_settings_json(const ObjectLayerSettings& s) {
  Json azure = nullptr;
  if (s.azure)
    // Named as the node's properties name them, so that the secrecy rule knows the credentials.
    azure = Json{{"accountName", s.azure->account}, {"accountKey", s.azure->key}, {"sasToken", s.azure->sas},
                 {"endpoint", s.azure->endpoint}};
  Json out{{"node_id", s.node_id},
           {"component_id", s.component_id},
           {"store", object_store_name(s.store)},
           {"url", s.url},
           {"remote", remote_access_settings(s.access)},
           {"azure", std::move(azure)},
           {"environment_keys", s.environment_keys},
           {"environment_fallback", s.environment_fallback},
           {"sql", s.sql},
           {"view", s.view},
           {"local_name", s.local_name},
           {"part_size_bytes", s.part_size}};
  if (s.footer_count) out["footer_count"] = true;
  return out;
}

ObjectLayerSettings object_layer_settings(const Json& j) {
  ObjectLayerSettings s;
  if (!j.is_object()) return s;
  auto text = [&](const char* key) { return json_get_string(j, key).value_or(""); };
  s.node_id = text("node_id");
  s.component_id = text("component_id");
  s.store = object_store_from_name(text("store")).value_or(ObjectStore::S3);
  s.url = text("url");
  if (auto it = j.find("remote"); it != j.end()) s.access = remote_access_from_settings(*it);
  if (auto it = j.find("azure"); it != j.end() && it->is_object())
    s.azure = AzureBlobConfig{json_get_string(*it, "accountName").value_or(""),
                              json_get_string(*it, "accountKey").value_or(""),
                              json_get_string(*it, "sasToken").value_or(""), json_get_string(*it, "endpoint").value_or("")};
  if (auto it = j.find("environment_keys"); it != j.end() && it->is_boolean()) s.environment_keys = it->get<bool>();
  if (auto it = j.find("environment_fallback"); it != j.end() && it->is_boolean())
    s.environment_fallback = it->get<bool>();
  s.sql = text("sql");
  if (auto it = j.find("view"); it != j.end() && it->is_boolean()) s.view = it->get<bool>();
  if (auto it = j.find("footer_count"); it != j.end() && it->is_boolean()) s.footer_count = it->get<bool>();
  s.local_name = text("local_name");
  if (auto it = j.find("part_size_bytes"); it != j.end() && it->is_number_unsigned()) s.part_size = it->get<std::uint64_t>();
  return s;
}

bool is_object_layer_stage(const PlanStage& stage) {
  if (!stage.native) return false;
  const std::string& kind = stage.native->kind;
  return kind == kObjectSourceKind || kind == kObjectSinkKind || kind == kHuggingFaceSourceKind ||
         kind == kDeltaSourceKind || kind == "run_iceberg_source" || kind == "run_iceberg_sink" || kind == "run_iceberg_rest_source" ||
         kind == "run_iceberg_rest_sink";
}

std::optional<std::string> object_layer_gap(std::string_view component_id, const Json& props) {
  std::optional<std::string> remote = remote_file_path(component_id, props);
  if (!remote) return std::nullopt;
  const std::optional<Located> where = locate(*remote);
  // A container's name holds no ".": a first segment that does is an account's host
  // ("az://{account}.blob.core.windows.net/{container}/..."), which the layer does not take for
  // a container.
  if (where && where->store == ObjectStore::Azure &&
      where->rest.substr(0, where->rest.find('/')).find('.') != std::string_view::npos)
    return fmt::format("the engine's own object-store layer reads az://{{container}}/{{path}}, the account named by "
                       "accountName or a connection string; {} names the account's host, which it does not read",
                       url_for_display(*remote));
  if (one_of_ids(component_id, kLayerFileSources) && where) return std::nullopt;
  if (component_id == "src.delta") {
    if (where && (where->store == ObjectStore::S3 || where->store == ObjectStore::Gcs || where->store == ObjectStore::Azure))
      return std::nullopt;
    return fmt::format("the engine's own Delta reader reads tables in a local folder or an object store (s3://, "
                       "gs://, az://), not at {}",
                       url_for_display(*remote));
  }
  if (one_of_ids(component_id, kLayerFileSinks) && where) {
    if (where->store == ObjectStore::Http || where->store == ObjectStore::HuggingFace)
      return fmt::format("the engine's own object-store layer stores objects in S3, Cloud Storage and Azure Blob "
                         "Storage (s3://, gs://, az://); it does not write to {}",
                         url_for_display(*remote));
    if (auto parts = prop_string_array(props, "partitionBy"); parts && !parts->empty())
      return "the engine's own object-store layer stores one object whole; it does not write a partitioned folder "
             "(partitionBy) to an object store";
    if (remote->find_first_of("*?[{") != std::string::npos)
      return fmt::format("the engine's own object-store layer stores one object whole, and {} is a pattern",
                         url_for_display(*remote));
    return std::nullopt;
  }
  return fmt::format("the engine's own object-store layer reads and writes remote CSV, TSV, JSON, JSON Lines and "
                     "Parquet files (src.csv, snk.parquet, ...); it does not reach {} for {}",
                     url_for_display(*remote), component_id);
}

// The stage DuckDB's own readers and writers run, its location declared under the property the
// node gave it in (url, or a bucket's key), not the path the SQL builder put it in.
template <typename Compile>
Result<PlanStage> compile_on_duckdb(const NodeCompileArgs& args, Compile compile) {
  StageReach own;
  Result<PlanStage> compiled;
  {
    ReachScope scope(own);
    compiled = compile(args);
  }
  const std::string_view property = location_property(args.props);
  const std::string url = node_location(args.component_id, args.props);
  for (ObjectReach& o : own.objects)
    if (o.property == "path" && property != "path" && o.url == trim_view(url)) o.property = std::string(property);
  declare_reach(own);
  return compiled;
}

Result<PlanStage> compile_object_store_source(const NodeCompileArgs& args) {
  if (node_extension_route(args.component_id, args.props).route != ExtensionRoute::Layer)
    return compile_on_duckdb(args, compile_sql_stage);
  const bool hub = args.component_id == "src.huggingface";
  const bool file_node = is_layer_file_node(args.component_id);
  const std::string url = hub ? hf_dataset_address(args.props) : node_location(args.component_id, args.props);
  const std::optional<Located> where = locate(url);
  if (!where) return compile_sql_stage(args);
  if (holds_marker(args.props)) return node_refusal(args, "the location holds a control character");

  TRY_ASSIGN(ObjectLayerSettings s, node_layer_settings(args, where->store, url));

  std::string hf_path;
  if (hub) {
    // "hf://datasets/{repo}[@{revision}]/{path}": the repository is two segments, an owner and a
    // name.
    std::string_view rest = where->rest;
    rest.remove_prefix(std::min(rest.size(), std::string_view("datasets/").size()));
    std::size_t cut = rest.find('/');
    if (cut != std::string_view::npos) cut = rest.find('/', cut + 1);
    hf_path = cut == std::string_view::npos ? std::string() : std::string(rest.substr(cut + 1));
  }
  s.local_name = local_relative_path(*where, hf_path);
  // A bucket alone, or a folder: the run would fail at the store, after the stages before it
  // ran; validate names it as the run does.
  const bool bucket_store = where->store == ObjectStore::S3 || where->store == ObjectStore::Gcs ||
                            where->store == ObjectStore::Azure;
  if (bucket_store && (s.local_name.empty() || s.local_name.ends_with('/')))
    return node_refusal(args, fmt::format("{} {} names no object", location_property(args.props), url));
  const std::string local = fmt::format("{}/{}", kObjectLayerMarker, s.local_name);

  // The same reader as the SQL path, over the local copy: the format the location decides is
  // pinned, since a web address's query can hide the ending its file name shows.
  Json props = args.props;
  PlanStage compiled;
  // The SQL below reads the local copy, which is the engine's: the node reaches the object.
  StageReach local_copy;
  std::optional<ReachScope> copying(std::in_place, local_copy);
  if (hub) {
    // DuckDB picks the reader of a quoted path by its ending, which the local path keeps; the
    // hub's token belongs to the fetch, so the set-up (httpfs and the token's secret) is left out.
    TRY_ASSIGN(compiled, compile_sql_stage(args_with_props(args, args.props)));
    const std::string named = fmt::format("FROM '{}'", escape_sql_literal(url));
    const std::size_t at = compiled.sql.find(named);
    if (at == std::string::npos) return node_refusal(args, "the dataset read could not be placed on a local copy");
    compiled.sql.replace(at, named.size(), fmt::format("FROM '{}'", escape_sql_literal(local)));
  } else {
    if (props.is_object()) {
      // A file node's reader is its component's; only a storage source picks it by format.
      if (!file_node && !prop_non_empty_text(props, "format")) props["format"] = cloud_source_format(args.props, url);
      props.erase("url");
      props.erase("bucket");
      props.erase("key");
      props["path"] = local;
    }
    TRY_ASSIGN(compiled, compile_sql_stage(args_with_props(args, props, args.setup)));
  }
  copying.reset();
  declare_object_layer(s, ReachAccess::Read);
  s.sql = compiled.sql;
  const StageScan* scan = hub ? nullptr : scan_of(compiled);
  s.view = scan != nullptr;
  s.footer_count = scan != nullptr && scan->metadata_counted;
  return layered_source_stage(compiled, hub ? kHuggingFaceSourceKind : kObjectSourceKind, object_layer_settings_json(s));
}

Result<PlanStage> compile_object_store_sink(const NodeCompileArgs& args) {
  if (node_extension_route(args.component_id, args.props).route != ExtensionRoute::Layer)
    return compile_on_duckdb(args, compile_sink_stage);
  const std::string url = node_location(args.component_id, args.props);
  const std::optional<Located> where = locate(url);
  if (!where || (where->store != ObjectStore::S3 && where->store != ObjectStore::Gcs && where->store != ObjectStore::Azure))
    return compile_sink_stage(args);
  if (holds_marker(args.props)) return node_refusal(args, "the location holds a control character");
  const std::string key = local_relative_path(*where, {});
  if (key.empty() || key.ends_with('/'))
    return node_refusal(args, fmt::format("{} {} names no object to write", location_property(args.props), url));

  TRY_ASSIGN(ObjectLayerSettings s, node_layer_settings(args, where->store, url));
  s.local_name = local_file_name(key.substr(key.rfind('/') + 1));

  Json props = args.props;
  if (props.is_object()) {
    props.erase("url");
    props.erase("bucket");
    props.erase("key");
    props["path"] = fmt::format("{}/{}", kObjectLayerMarker, s.local_name);
  }
  PlanStage compiled;
  {
    // The COPY writes the engine's local copy; the node reaches the object.
    StageReach local_copy;
    ReachScope copying(local_copy);
    TRY_ASSIGN(compiled, compile_sink_stage(args_with_props(args, props, args.setup)));
  }
  declare_object_layer(s, ReachAccess::Write);
  s.sql = compiled.sql;
  PlanStage stage = layered_sink_stage(compiled, compiled, kObjectSinkKind, object_layer_settings_json(s));
  stage.sink->path = url;
  return stage;
}

Result<PlanStage> compile_delta_source(const NodeCompileArgs& args) {
  if (node_extension_route(args.component_id, args.props).route != ExtensionRoute::Layer) return compile_sql_stage(args);
  std::string path(trim_view(json_get_string(args.props, "path").value_or("")));
  // No path: the SQL path's own refusal names what is missing.
  if (path.empty()) return compile_sql_stage(args);
  while (path.size() > 1 && (path.ends_with('/') || path.ends_with('\\'))) path.pop_back();
  Json settings{{"relation", args.node.id}, {"path", path}};
  if (!locate(path)) declare_path(path, ReachAccess::Read, ReachShape::Folder, "path");
  if (const std::optional<Located> where = locate(path)) {
    if (where->store != ObjectStore::S3 && where->store != ObjectStore::Gcs && where->store != ObjectStore::Azure)
      return node_refusal(args, fmt::format("{} is not a folder of the local disk or an object store this reader "
                                            "reads (s3://, gs://, az://)",
                                            url_for_display(path)));
    if (holds_marker(args.props)) return node_refusal(args, "the location holds a control character");
    TRY_ASSIGN(const ObjectLayerSettings s, node_layer_settings(args, where->store, path));
    declare_object_layer(s, ReachAccess::Read);
    settings["store"] = object_layer_settings_json(s);
  } else if (path.find("://") != std::string::npos) {
    return node_refusal(args, fmt::format("{} is not a folder of the local disk or an object store this reader reads "
                                          "(s3://, gs://, az://)",
                                          url_for_display(path)));
  }
  // A local table read once as it is may be left a view of its files (plan_delta_view).
  const std::string materialize = json_get_string(args.props, "materialize").value_or("auto");
  auto readers = args.consumer_counts.find(args.node.id);
  if (!settings.contains("store") && (materialize == "auto" || materialize == "view") &&
      (readers == args.consumer_counts.end() || readers->second < 2))
    settings["view"] = true;
  PlanStage stage = native_stage(args.common, kDeltaSourceKind, std::move(settings));
  return stage;
}

Result<std::optional<ObjectLayerSettings>> node_store_connection(std::string_view node_id, std::string_view component_id,
                                                                 const Json& props, std::string_view url) {
  const std::optional<Located> where = locate(url);
  if (!where || (where->store != ObjectStore::S3 && where->store != ObjectStore::Gcs && where->store != ObjectStore::Azure))
    return std::optional<ObjectLayerSettings>();
  ObjectLayerSettings s;
  s.node_id = std::string(node_id);
  s.component_id = std::string(component_id);
  s.store = where->store;
  s.url = std::string(url);
  TRY(fill_access(s, props, true));
  std::string credential;
  StageReach hosts;
  {
    // The location itself is the node's to declare, as the folder it is.
    ReachScope collecting(hosts);
    declare_object_layer(s, ReachAccess::Write);
  }
  for (const HostReach& host : hosts.hosts) declare_host(host.address, host.property, host.credential);
  return std::optional<ObjectLayerSettings>(std::move(s));
}

namespace {

// The stores of a stage's settings a pipeline's storage node may lend its connection to: the
// settings themselves for an object source or sink, else those a stage keeps beside its own
// (a DuckLake stage's "store" and "catalog_store", its sink's and its publish group members').
std::vector<Json*> lendable_stores(std::string_view kind, Json& settings) {
  std::vector<Json*> out;
  if (kind == kObjectSourceKind || kind == kObjectSinkKind) {
    out.push_back(&settings);
    return out;
  }
  if (!settings.is_object()) return out;
  auto add = [&](Json& holder) {
    if (!holder.is_object()) return;
    if (auto it = holder.find("store"); it != holder.end() && it->is_object()) out.push_back(&*it);
  };
  add(settings);
  if (auto it = settings.find("catalog_store"); it != settings.end() && it->is_object()) out.push_back(&*it);
  if (auto it = settings.find("sink"); it != settings.end()) add(*it);
  if (auto it = settings.find("members"); it != settings.end() && it->is_array())
    for (Json& member : *it) add(member);
  return out;
}

}  // namespace

void lend_storage_credentials(std::vector<PlanStage>& stages, const std::vector<PipelineNode>& nodes) {
  for (PlanStage& stage : stages) {
    if (!stage.native) continue;
    Json settings = stage.native->settings.get();
    bool lent_any = false;
    for (Json* held : lendable_stores(stage.native->kind, settings)) {
    ObjectLayerSettings s = object_layer_settings(*held);
    if (!s.environment_fallback) continue;
    for (const PipelineNode& node : nodes) {
      if (!node.data.componentId || !node.data.properties) continue;
      const std::string& id = *node.data.componentId;
      const std::string kind = storage_provider_kind(id.substr(std::min(id.size(), id.find('.') + 1)));
      const Json& props = node.data.properties->get();
      const bool environment = json_get_string(props, "cloudAuth") == "environment";
      if (s.store == ObjectStore::S3 || s.store == ObjectStore::Gcs) {
        if (kind != (s.store == ObjectStore::S3 ? "s3" : "gcs")) continue;
        if (!environment && !s3_client_config(props)) continue;
      } else if (s.store == ObjectStore::Azure) {
        if (kind != "azureblob") continue;
        auto config = azure_blob_config(props);
        if (!config || !*config) continue;
      } else {
        continue;
      }
      ObjectLayerSettings lent = s;
      lent.component_id = id;
      if (!fill_access(lent, props)) continue;
      lent.component_id = s.component_id;
      lent.environment_fallback = false;
      *held = object_layer_settings_json(lent);
      // The store's endpoint and credential are the lending node's now.
      if (!lent_any) std::erase_if(stage.reach.hosts, [](const HostReach& h) { return h.property == "endpoint"; });
      lent_any = true;
      StageReach lent_reach;
      {
        ReachScope lending(lent_reach);
        declare_object_layer(lent, ReachAccess::Read);
      }
      for (const HostReach& h : lent_reach.hosts)
        if (std::none_of(stage.reach.hosts.begin(), stage.reach.hosts.end(),
                         [&](const HostReach& had) { return had.address == h.address && had.property == h.property; }))
          stage.reach.hosts.push_back(h);
      break;
    }
    }
    if (lent_any) stage.native->settings = JsonValue(std::move(settings));
  }
}

}  // namespace sorbel
