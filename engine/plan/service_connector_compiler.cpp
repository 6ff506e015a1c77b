#include "engine/plan/service_connector_compiler.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json_text.h"
#include "engine/builders/node_inputs.h"
#include "engine/doc/node_props.h"
#include "engine/plan/compile_helpers.h"
#include "engine/readers/http_options.h"
#include "engine/readers/sink_sql.h"

namespace sorbel {

namespace {

using ServiceCompileFn = Result<PlanStage> (*)(const ServiceNodeArgs& args);

// A native stage with the given settings, on the common fields: no SQL of its own.
[[maybe_unused]] PlanStage service_native_stage(const PlanStage& common, std::string_view kind, Json settings) {
  PlanStage stage = common;
  stage.sql.clear();
  stage.native = NativeStage{std::string(kind), JsonValue(std::move(settings))};
  return stage;
}

// ---- REST and GraphQL sources ----

// ---- REST sink, and the webhook, GraphQL, bulk and vector-store sinks that run on it ----

// ---- Search engines and vector stores ----

// ---- Salesforce and DHIS2 ----

// ---- Hugging Face and SharePoint ----

// ---- Redis and DynamoDB ----

// ---- MongoDB ----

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
std::optional<std::string> mongo_json_prop(const Json& props, std::string_view key) {
  const Json* value = find_prop(props, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_string()) return prop_non_blank_text(props, key);
  return json_to_compact(*value);
}

Json mongo_optional(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Result<PlanStage> compile_mongo_sink(const ServiceNodeArgs& args) {
  const Json& props = args.props;
  const std::string_view id = args.component_id;
  auto refuse = [&](const std::string& message) {
    return config_error(compile_error_text(args.node, id, message));
  };
  const std::optional<std::string> upstream = main_input_relation(args.inputs);
  if (!upstream) return config_error(missing_main_input_error(args.node));
  const std::optional<std::string> uri = mongo_uri_prop(props);
  if (!uri) return refuse(fmt::format("{}: uri required (mongodb://...)", id));
  const std::optional<std::string> database = prop_non_empty_text(props, "database");
  if (!database) return refuse(fmt::format("{}: database required", id));
  const std::optional<std::string> collection = prop_non_empty_text(props, "collection");
  if (!collection) return refuse(fmt::format("{}: collection required", id));
  std::string mode = prop_non_empty_text_or(props, "mode", "insert");
  if (mode == "overwrite") mode = "replace";
  if (mode != "insert" && mode != "replace" && mode != "upsert")
    return refuse(fmt::format(
        "{}: unknown mode {} - expected \"insert\", \"replace\" (drop the collection first) or \"upsert\"", id,
        json_to_compact(Json(mode))));
  const std::uint64_t batch_size = value_as_u64(find_prop(props, "batchSize")).value_or(0);
  // The write-mode readers look at "mode" as written: "overwrite" never asks for keys.
  auto keys = upsert_conflict_columns(props, id);
  if (!keys) return refuse(keys.error().message());
  Json settings = Json::object();
  settings["relation"] = *upstream;
  settings["uri"] = *uri;
  settings["database"] = *database;
  settings["collection"] = *collection;
  settings["mode"] = mode;
  settings["conflict_columns"] = *keys;
  settings["delete_value"] = upsert_delete_value(props);
  settings["delete_column"] = mongo_optional(upsert_delete_column(props));
  settings["batch_size"] = batch_size == 0 ? 1000 : batch_size;
  PlanStage stage = service_native_stage(args.common, kMongoSinkKind, std::move(settings));
  stage.input_relation = upstream;
  stage.main_input = upstream;
  stage.sink.emplace().mode = prop_non_empty_text(props, "mode");
  return stage;
}

Result<PlanStage> compile_mongo_source(const ServiceNodeArgs& args) {
  const Json& props = args.props;
  const std::string_view id = args.component_id;
  auto refuse = [&](const std::string& message) {
    return config_error(compile_error_text(args.node, id, message));
  };
  const std::optional<std::string> uri = mongo_uri_prop(props);
  if (!uri) return refuse(fmt::format("{}: uri required", id));
  const std::optional<std::string> database = prop_non_empty_text(props, "database");
  if (!database) return refuse(fmt::format("{}: database required", id));
  const std::optional<std::string> collection = prop_non_empty_text(props, "collection");
  if (!collection) return refuse(fmt::format("{}: collection required", id));
  const std::optional<std::int64_t> limit = value_as_i64(find_prop(props, "limit"));
  Json settings = Json::object();
  settings["limit"] = limit && *limit >= 1 ? Json(*limit) : Json(nullptr);
  settings["node_id"] = args.node.id;
  settings["uri"] = *uri;
  settings["database"] = *database;
  settings["collection"] = *collection;
  settings["filter"] = mongo_optional(mongo_json_prop(props, "filter"));
  settings["projection"] = mongo_optional(mongo_json_prop(props, "projection"));
  settings["pipeline"] = mongo_optional(mongo_json_prop(props, "pipeline"));
  PlanStage stage = service_native_stage(args.common, kMongoSourceKind, std::move(settings));
  stage.input_relation.reset();
  return stage;
}

// ---- Dispatch ----

// The REST and GraphQL API sources (is_rest_api_source, is_graphql_source); null while this
// build does not compile them.
constexpr ServiceCompileFn kRestApiSourceCompile = nullptr;

struct ServiceCompileEntry {
  std::string_view id;
  ServiceCompileFn compile;  // null: owned, not compiled in this build yet
};

// Every exact id this compiler owns.
constexpr ServiceCompileEntry kServiceConnectors[] = {
    // REST, GraphQL and webhook, and the sinks that run on the REST sink
    {"snk.rest", nullptr},
    {"snk.webhook", nullptr},
    {"snk.graphql", nullptr},
    {"snk.pinecone", nullptr},
    {"snk.qdrant", nullptr},
    {"snk.weaviate", nullptr},
    {"snk.milvus", nullptr},
    {"snk.elastic", nullptr},
    {"snk.opensearch", nullptr},

    // Search engines and vector stores
    {"src.elastic", nullptr},
    {"src.opensearch", nullptr},
    {"src.manticore", nullptr},
    {"snk.manticore", nullptr},
    {"src.qdrant", nullptr},
    {"src.weaviate", nullptr},
    {"src.milvus", nullptr},

    // Salesforce and DHIS2
    {"snk.salesforce", nullptr},
    {"snk.salesforce.bulk", nullptr},
    {"src.salesforce.bulk", nullptr},
    {"snk.dhis2", nullptr},

    // Hugging Face and SharePoint
    {"snk.huggingface", nullptr},
    {"src.sharepoint", nullptr},
    {"snk.sharepoint", nullptr},

    // Redis and DynamoDB
    {"snk.redis", nullptr},
    {"src.redis", nullptr},
    {"src.dynamodb", nullptr},

    // MongoDB
    {"snk.mongodb", compile_mongo_sink},
    {"src.mongodb", compile_mongo_source},
};

const ServiceCompileEntry* service_entry(std::string_view id) {
  for (const ServiceCompileEntry& entry : kServiceConnectors)
    if (entry.id == id) return &entry;
  return nullptr;
}

bool is_service_api_source(std::string_view id) { return is_graphql_source(id) || is_rest_api_source(id); }

}  // namespace

bool is_service_connector(std::string_view component_id) {
  return service_entry(component_id) != nullptr || is_service_api_source(component_id);
}

bool service_connector_compiles(std::string_view component_id) {
  if (const ServiceCompileEntry* entry = service_entry(component_id)) return entry->compile != nullptr;
  return is_service_api_source(component_id) && kRestApiSourceCompile != nullptr;
}

Result<PlanStage> compile_service_connector(const ServiceNodeArgs& args) {
  ServiceCompileFn compile = nullptr;
  if (const ServiceCompileEntry* entry = service_entry(args.component_id)) compile = entry->compile;
  else if (is_service_api_source(args.component_id)) compile = kRestApiSourceCompile;
  if (compile == nullptr)
    return std::unexpected(EngineError::unsupported(
        fmt::format("{} is not available in this build yet", args.component_id)));
  return compile(args);
}

}  // namespace sorbel
