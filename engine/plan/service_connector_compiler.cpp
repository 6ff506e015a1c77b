#include "engine/plan/service_connector_compiler.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>

#include "engine/base/sql_text.h"
#include "engine/base/text.h"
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

// A count property: a non-negative JSON integer other than 0; 0 and anything else give
// `fallback`.
std::uint64_t search_count(const Json& props, std::string_view key, std::uint64_t fallback) {
  std::optional<std::uint64_t> n = value_as_u64(find_prop(props, key));
  return n && *n != 0 ? *n : fallback;
}

Json search_text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The node's refusal: its own text behind the component id, in the compiler's form that names
// the node, since a pipeline may hold several nodes of one component.
std::unexpected<EngineError> search_refusal(const ServiceNodeArgs& args, std::string_view message) {
  return config_error(compile_error_text(args.node, args.component_id, fmt::format("{}: {}", args.component_id, message)));
}

// A property with a fixed set of values: absent (or not text) gives `fallback`; any other text
// must be one of `choices` exactly, so that a mistyped mode is refused instead of quietly
// running as another one.
Result<std::string> search_choice(const ServiceNodeArgs& args, std::string_view key, std::string_view fallback,
                                  std::initializer_list<std::string_view> choices) {
  std::optional<std::string> value = json_get_string(args.props, key);
  if (!value) return std::string(fallback);
  if (one_of(*value, choices)) return *value;
  std::string listed;
  for (std::string_view choice : choices) listed += (listed.empty() ? "" : ", ") + std::string(choice);
  return search_refusal(args, fmt::format("{} {} is not one of: {}", key, debug_quoted(*value), listed));
}

// A source's stage: settings only, no SQL and no input relation.
PlanStage search_source_stage(const ServiceNodeArgs& args, std::string_view kind, Json settings) {
  PlanStage stage = service_native_stage(args.common, kind, std::move(settings));
  stage.input_relation.reset();
  return stage;
}

Result<PlanStage> compile_elastic_source(const ServiceNodeArgs& args) {
  const Json& props = args.props;
  std::optional<std::string> endpoint = prop_non_empty_text(props, "endpoint");
  if (!endpoint) return search_refusal(args, "endpoint required");
  std::optional<std::string> index = prop_non_empty_text(props, "index");
  if (!index) return search_refusal(args, "index required");
  TRY_ASSIGN(const std::string mode, search_choice(args, "paginationMode", "from_size", {"from_size", "search_after"}));
  Json sort = nullptr;
  if (mode == "search_after") {
    // A blank sort pages on the shard order; a sort that is written must be the array the
    // search takes, since paging on anything but what was asked for returns another order.
    if (std::optional<std::string> text = prop_non_blank_text(props, "sort")) {
      Json parsed = Json::parse(*text, nullptr, false);
      if (!parsed.is_array())
        return search_refusal(args, fmt::format("sort must be a JSON array of sort entries, such as "
                                                "[{{\"created_at\":\"asc\"}}], not {}",
                                                debug_quoted(*text)));
      sort = std::move(parsed);
    } else {
      sort = Json::array({Json{{"_shard_doc", "asc"}}});
    }
  }
  Json settings{{"node_id", args.node.id},
                {"endpoint", *endpoint},
                {"index", *index},
                {"api_key", search_text_or_null(prop_non_empty_text(props, "apiKey"))},
                {"query", search_text_or_null(prop_non_blank_text(props, "query"))},
                {"sort", std::move(sort)},
                {"size", search_count(props, "size", 1000)},
                {"max_pages", search_count(props, "maxPages", 100)}};
  return search_source_stage(args, kElasticSourceKind, std::move(settings));
}

Result<PlanStage> compile_manticore_source(const ServiceNodeArgs& args) {
  const Json& props = args.props;
  std::optional<std::string> endpoint = prop_non_empty_text(props, "endpoint");
  if (!endpoint) return search_refusal(args, "endpoint required");
  std::optional<std::string> table = prop_non_empty_text(props, "table");
  if (!table) return search_refusal(args, "table required");
  Json settings{{"node_id", args.node.id},
                {"endpoint", *endpoint},
                {"table", *table},
                {"query", search_text_or_null(prop_non_blank_text(props, "query"))},
                {"username", search_text_or_null(prop_non_empty_text(props, "username"))},
                {"password", search_text_or_null(prop_non_empty_text(props, "password"))},
                {"limit", search_count(props, "limit", 1000)},
                {"max_pages", search_count(props, "maxPages", 100)}};
  return search_source_stage(args, kManticoreSourceKind, std::move(settings));
}

Result<PlanStage> compile_manticore_sink(const ServiceNodeArgs& args) {
  const Json& props = args.props;
  std::optional<std::string> upstream = main_input_relation(args.inputs);
  if (!upstream) return config_error(missing_main_input_error(args.node));
  std::optional<std::string> endpoint = prop_non_empty_text(props, "endpoint");
  if (!endpoint) return search_refusal(args, "endpoint required");
  std::optional<std::string> table = prop_non_empty_text(props, "table");
  if (!table) return search_refusal(args, "table required");
  TRY_ASSIGN(const std::string mode, search_choice(args, "writeMode", "insert", {"insert", "replace"}));
  Json settings{{"relation", *upstream},
                {"endpoint", *endpoint},
                {"table", *table},
                {"mode", mode},
                {"username", search_text_or_null(prop_non_empty_text(props, "username"))},
                {"password", search_text_or_null(prop_non_empty_text(props, "password"))},
                {"batch_size", search_count(props, "batchSize", 1000)}};
  PlanStage stage = service_native_stage(args.common, kManticoreSinkKind, std::move(settings));
  stage.input_relation = *upstream;
  stage.main_input = *upstream;
  stage.sink.emplace();
  return stage;
}

// What the three vector stores read alike: the API key ("" when absent) and the paging counts.
void vector_paging_settings(const Json& props, Json& settings) {
  settings["api_key"] = json_get_string(props, "apiKey").value_or("");
  settings["page_size"] = search_count(props, "pageSize", 100);
  settings["max_pages"] = search_count(props, "maxPages", 100);
}

Result<PlanStage> compile_qdrant_source(const ServiceNodeArgs& args) {
  const Json& props = args.props;
  std::optional<std::string> url = prop_non_empty_text(props, "clusterUrl");
  if (!url) return search_refusal(args, "clusterUrl required (e.g. http://localhost:6333)");
  std::optional<std::string> collection = prop_non_empty_text(props, "collection");
  if (!collection) return search_refusal(args, "collection required");
  Json settings{{"node_id", args.node.id}, {"cluster_url", *url}, {"collection", *collection}};
  vector_paging_settings(props, settings);
  settings["with_vector"] = prop_bool(props, "withVector", false);
  return search_source_stage(args, kQdrantSourceKind, std::move(settings));
}

Result<PlanStage> compile_weaviate_source(const ServiceNodeArgs& args) {
  const Json& props = args.props;
  std::optional<std::string> endpoint = prop_non_empty_text(props, "endpoint");
  if (!endpoint) return search_refusal(args, "endpoint required (e.g. http://localhost:8080)");
  std::optional<std::string> class_name = prop_non_empty_text(props, "class");
  if (!class_name) return search_refusal(args, "class required");
  Json settings{{"node_id", args.node.id}, {"endpoint", *endpoint}, {"class", *class_name}};
  vector_paging_settings(props, settings);
  settings["with_vector"] = prop_bool(props, "withVector", false);
  return search_source_stage(args, kWeaviateSourceKind, std::move(settings));
}

Result<PlanStage> compile_milvus_source(const ServiceNodeArgs& args) {
  const Json& props = args.props;
  std::optional<std::string> endpoint = prop_non_empty_text(props, "endpoint");
  if (!endpoint) return search_refusal(args, "endpoint required");
  std::optional<std::string> collection = prop_non_empty_text(props, "collection");
  if (!collection) return search_refusal(args, "collection required");
  Json settings{{"node_id", args.node.id}, {"endpoint", *endpoint}, {"collection", *collection}};
  settings["api_key"] = json_get_string(props, "apiKey").value_or("");
  settings["filter"] = prop_non_blank_text(props, "filter").value_or("id > 0");
  settings["output_fields"] = prop_string_list(props, "outputFields");
  settings["page_size"] = search_count(props, "pageSize", 100);
  settings["max_pages"] = search_count(props, "maxPages", 100);
  return search_source_stage(args, kMilvusSourceKind, std::move(settings));
}

// ---- Salesforce and DHIS2 ----

// ---- Hugging Face and SharePoint ----

// ---- Redis and DynamoDB ----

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
    {"src.elastic", compile_elastic_source},
    {"src.opensearch", compile_elastic_source},
    {"src.manticore", compile_manticore_source},
    {"snk.manticore", compile_manticore_sink},
    {"src.qdrant", compile_qdrant_source},
    {"src.weaviate", compile_weaviate_source},
    {"src.milvus", compile_milvus_source},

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
