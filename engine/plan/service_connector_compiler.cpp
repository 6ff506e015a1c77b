#include "engine/plan/service_connector_compiler.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/sql_text.h"
#include "engine/builders/node_inputs.h"
#include "engine/doc/node_props.h"
#include "engine/plan/compile_helpers.h"
#include "engine/readers/http_options.h"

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

// A count property: a non-negative JSON integer; 0 and anything else give `fallback`.
std::uint64_t store_count(const Json& props, std::string_view key, std::uint64_t fallback) {
  const std::optional<std::uint64_t> n = value_as_u64(find_prop(props, key));
  return n && *n != 0 ? *n : fallback;
}

std::unexpected<EngineError> store_refusal(const ServiceNodeArgs& args, std::string_view message) {
  return config_error(
      compile_error_text(args.node, args.component_id, fmt::format("{}: {}", args.component_id, message)));
}

// "url", and only when it is absent "connectionString": a "url" left empty is refused rather
// than silently replaced.
std::optional<std::string> store_redis_url(const Json& props) {
  std::optional<std::string> url = json_get_string(props, "url");
  if (!url) url = json_get_string(props, "connectionString");
  if (url && url->empty()) return std::nullopt;
  return url;
}

Result<PlanStage> compile_redis_sink(const ServiceNodeArgs& args) {
  const std::optional<std::string> main = main_input_relation(args.inputs);
  if (!main) return config_error(missing_main_input_error(args.node));
  const std::optional<std::string> url = store_redis_url(args.props);
  if (!url) return store_refusal(args, "url required (e.g. redis://default:<password>@<host>:6379/0)");
  const std::optional<std::string> key_column = prop_non_empty_text(args.props, "keyColumn");
  if (!key_column) return store_refusal(args, "keyColumn required");
  Json settings{{"relation", *main},
                {"url", *url},
                {"key_column", *key_column},
                {"value_column", json_get_string(args.props, "valueColumn").value_or("")},
                {"ttl_seconds", value_as_u64(find_prop(args.props, "ttlSeconds")).value_or(0)},
                {"batch_size", store_count(args.props, "batchSize", 1000)}};
  PlanStage stage = service_native_stage(args.common, kRedisSinkKind, std::move(settings));
  stage.input_relation = *main;
  stage.main_input = *main;
  stage.sink.emplace();
  return stage;
}

Result<PlanStage> compile_redis_source(const ServiceNodeArgs& args) {
  const std::optional<std::string> url = store_redis_url(args.props);
  if (!url) return store_refusal(args, "url required");
  Json settings{{"node_id", args.node.id},
                {"url", *url},
                {"key_pattern", prop_non_empty_text_or(args.props, "keyPattern", "*")},
                {"limit", store_count(args.props, "limit", 10000)}};
  PlanStage stage = service_native_stage(args.common, kRedisSourceKind, std::move(settings));
  stage.input_relation.reset();
  return stage;
}

Result<PlanStage> compile_dynamodb_source(const ServiceNodeArgs& args) {
  struct Required {
    std::string_view property;
    std::string_view message;
  };
  static constexpr Required kRequired[] = {{"region", "region required (e.g. us-east-1)"},
                                           {"accessKeyId", "accessKeyId required"},
                                           {"secretAccessKey", "secretAccessKey required"},
                                           {"tableName", "tableName required"}};
  std::string values[4];
  for (std::size_t i = 0; i < 4; ++i) {
    std::optional<std::string> text = prop_non_empty_text(args.props, kRequired[i].property);
    if (!text) return store_refusal(args, kRequired[i].message);
    values[i] = std::move(*text);
  }
  const std::optional<std::string> token = prop_non_empty_text(args.props, "sessionToken");
  Json settings{{"node_id", args.node.id},
                {"region", values[0]},
                {"access_key_id", values[1]},
                {"secret_access_key", values[2]},
                {"table_name", values[3]},
                {"session_token", token ? Json(*token) : Json(nullptr)},
                {"limit_per_page", store_count(args.props, "limitPerPage", 1000)},
                {"max_pages", store_count(args.props, "maxPages", 100)}};
  PlanStage stage = service_native_stage(args.common, kDynamoDbSourceKind, std::move(settings));
  stage.input_relation.reset();
  return stage;
}

// ---- MongoDB ----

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
    {"snk.redis", compile_redis_sink},
    {"src.redis", compile_redis_source},
    {"src.dynamodb", compile_dynamodb_source},

    // MongoDB
    {"snk.mongodb", nullptr},
    {"src.mongodb", nullptr},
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
