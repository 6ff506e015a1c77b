// The data stores read and written natively: Redis (source and sink), DynamoDB (source) and
// MongoDB (source and sink).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/doc/node_props.h"
#include "engine/context/engine_settings.h"
#include "engine/context/service_endpoint.h"
#include "engine/plan/compilers/services/service_connector_internal.h"
#include "engine/readers/host_reach.h"
#include "engine/readers/sink_sql.h"

namespace sorbel {

namespace {

// "url", and only when it is absent "connectionString": a "url" left empty is refused rather
// than silently replaced.
std::optional<std::string> store_redis_url(const Json& props) {
  std::optional<std::string> url = service_text_else(props, "url", "connectionString");
  if (url && url->empty()) return std::nullopt;
  // The client's password, when it has one, is in the URL.
  if (url) declare_url_host(*url, json_get_string(props, "url") ? "url" : "connectionString", "");
  return url;
}

// "uri", else "connectionString" (read only when "uri" is absent or not a text); none when
// what is read is empty.
std::optional<std::string> mongo_uri_prop(const Json& props) {
  const Json* uri = find_prop(props, "uri");
  if (uri == nullptr || !uri->is_string()) uri = find_prop(props, "connectionString");
  if (uri == nullptr || !uri->is_string() || uri->get_ref<const std::string&>().empty()) return std::nullopt;
  return uri->get<std::string>();
}

// A JSON-valued property of the source: a text that is not blank, as written; a JSON value of
// any other kind (an object written in place of its text) as its compact text, so that the body
// reads it or refuses it rather than the source quietly reading everything.
// A JSON setting of the source as the compact text its stage carries: the value the node
// holds, or the value of the text the form stores, read by the one reader of its kind so that
// validate refuses what the run could not use. None when absent or blank.
Result<std::optional<std::string>> mongo_json_prop(const ServiceNodeArgs& args, std::string_view key, bool list) {
  if (list) {
    auto stages = prop_record_list_forms(args.props, key);
    if (!stages) return service_component_refusal(args, stages.error());
    if (!*stages) return std::optional<std::string>();
    return std::optional<std::string>(json_to_compact(Json(std::move(**stages))));
  }
  auto object = prop_record_forms(args.props, key);
  if (!object) return service_component_refusal(args, object.error());
  if (!*object) return std::optional<std::string>();
  return std::optional<std::string>(json_to_compact(**object));
}

// The collection both MongoDB stages name: the URI (refused with `uri_refusal`), the database
// and the collection, all required.
struct MongoCollection {
  std::string uri, database, collection;
};

Result<MongoCollection> mongo_collection(const ServiceNodeArgs& args, std::string_view uri_refusal) {
  std::optional<std::string> uri = mongo_uri_prop(args.props);
  if (!uri) return service_component_refusal(args, uri_refusal);
  const Json* given = find_prop(args.props, "uri");
  declare_mongo_uri(*uri, given != nullptr && given->is_string() ? "uri" : "connectionString");
  TRY_ASSIGN(std::string database, service_required_text(args, "database"));
  TRY_ASSIGN(std::string collection, service_required_text(args, "collection"));
  return MongoCollection{std::move(*uri), std::move(database), std::move(collection)};
}

}  // namespace

Result<PlanStage> compile_redis_sink(const ServiceNodeArgs& args) {
  TRY_ASSIGN(const std::string main, required_main_input(args));
  const std::optional<std::string> url = store_redis_url(args.props);
  if (!url) return service_component_refusal(args, "url required (e.g. redis://default:<password>@<host>:6379/0)");
  TRY_ASSIGN(const std::string key_column, service_required_text(args, "keyColumn"));
  Json settings{{"relation", main},
                {"url", *url},
                {"key_column", key_column},
                {"value_column", json_get_string(args.props, "valueColumn").value_or("")},
                {"ttl_seconds", value_as_u64(find_prop(args.props, "ttlSeconds")).value_or(0)},
                {"batch_size", service_count(args.props, "batchSize", 1000)}};
  PlanStage stage = native_sink_stage(args.common, kRedisSinkKind, std::move(settings), main);
  stage.streams_input = true;  // run_redis_sink streams the rows and counts them
  return stage;
}

Result<PlanStage> compile_redis_source(const ServiceNodeArgs& args) {
  const std::optional<std::string> url = store_redis_url(args.props);
  if (!url) return service_component_refusal(args, "url required");
  Json settings{{"node_id", args.node.id},
                {"url", *url},
                {"key_pattern", prop_non_empty_text_or(args.props, "keyPattern", "*")},
                {"limit", service_count(args.props, "limit", 10000)}};
  return native_stage(args.common, kRedisSourceKind, std::move(settings));
}

Result<PlanStage> compile_dynamodb_source(const ServiceNodeArgs& args) {
  TRY_ASSIGN(const std::string region, service_required_text(args, "region", " (e.g. us-east-1)"));
  TRY_ASSIGN(const std::string access_key_id, service_required_text(args, "accessKeyId"));
  TRY_ASSIGN(const std::string secret_access_key, service_required_text(args, "secretAccessKey"));
  TRY_ASSIGN(const std::string table_name, service_required_text(args, "tableName"));
  const std::optional<std::string> token = prop_non_empty_text(args.props, "sessionToken");
  // The service's endpoint for the region (or SORBEL_DYNAMODB_ENDPOINT), where the signed scans go.
  declare_url_host(regional_endpoint_text(region, current_engine_settings().dynamodb_endpoint, kDynamoDbDefaultEndpoint),
                   "region", credential_names({"accessKeyId, secretAccessKey", token ? "sessionToken" : ""}));
  Json settings{{"node_id", args.node.id},
                {"region", region},
                {"access_key_id", access_key_id},
                {"secret_access_key", secret_access_key},
                {"table_name", table_name},
                {"session_token", service_text_or_null(token)},
                {"limit_per_page", service_count(args.props, "limitPerPage", 1000)},
                {"max_pages", service_count(args.props, "maxPages", 100)}};
  return native_stage(args.common, kDynamoDbSourceKind, std::move(settings));
}

Result<PlanStage> compile_mongo_sink(const ServiceNodeArgs& args) {
  const Json& props = args.props;
  const std::string_view id = args.component_id;
  TRY_ASSIGN(const std::string upstream, required_main_input(args));
  TRY_ASSIGN(MongoCollection target, mongo_collection(args, "uri required (mongodb://...)"));
  std::string mode = prop_non_empty_text_or(props, "mode", "insert");
  if (mode == "overwrite") mode = "replace";
  if (mode != "insert" && mode != "replace" && mode != "upsert")
    return service_component_refusal(
        args,
        fmt::format("unknown mode {} - expected \"insert\", \"replace\" (drop the collection first) or \"upsert\"",
                    json_to_compact(Json(mode))));
  // The write-mode readers look at "mode" as written: "overwrite" never asks for keys.
  auto keys = upsert_conflict_columns(props, id);
  if (!keys) return service_refusal(args, keys.error().message());
  Json settings = Json::object();
  settings["relation"] = upstream;
  settings["uri"] = std::move(target.uri);
  settings["database"] = std::move(target.database);
  settings["collection"] = std::move(target.collection);
  settings["mode"] = mode;
  settings["conflict_columns"] = *keys;
  settings["delete_value"] = upsert_delete_value(props);
  settings["delete_column"] = service_text_or_null(upsert_delete_column(props));
  settings["batch_size"] = service_count(props, "batchSize", 1000);
  PlanStage stage = native_sink_stage(args.common, kMongoSinkKind, std::move(settings), upstream);
  stage.sink->mode = prop_non_empty_text(props, "mode");
  return stage;
}

Result<PlanStage> compile_mongo_source(const ServiceNodeArgs& args) {
  const Json& props = args.props;
  TRY_ASSIGN(MongoCollection target, mongo_collection(args, "uri required"));
  const std::optional<std::int64_t> limit = value_as_i64(find_prop(props, "limit"));
  Json settings = Json::object();
  settings["limit"] = limit && *limit >= 1 ? Json(*limit) : Json(nullptr);
  settings["node_id"] = args.node.id;
  settings["uri"] = std::move(target.uri);
  settings["database"] = std::move(target.database);
  settings["collection"] = std::move(target.collection);
  TRY_ASSIGN(std::optional<std::string> filter, mongo_json_prop(args, "filter", false));
  TRY_ASSIGN(std::optional<std::string> projection, mongo_json_prop(args, "projection", false));
  TRY_ASSIGN(std::optional<std::string> pipeline, mongo_json_prop(args, "pipeline", true));
  settings["filter"] = service_text_or_null(filter);
  settings["projection"] = service_text_or_null(projection);
  settings["pipeline"] = service_text_or_null(pipeline);
  return native_stage(args.common, kMongoSourceKind, std::move(settings));
}

}  // namespace sorbel
