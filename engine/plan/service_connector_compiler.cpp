#include "engine/plan/service_connector_compiler.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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
