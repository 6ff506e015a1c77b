#include "engine/plan/compilers/services/service_connector_compiler.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/reach/value_guard.h"
#include "engine/base/sql/text.h"
#include "engine/doc/node_props.h"
#include "engine/plan/compile_helpers.h"
#include "engine/plan/compilers/services/service_connector_internal.h"
#include "engine/readers/http_options.h"

namespace sorbel {

// ---- Shared by every section ----

Json service_text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

std::uint64_t service_count(const Json& props, std::string_view key, std::uint64_t fallback) {
  const std::optional<std::uint64_t> n = value_as_u64(find_prop(props, key));
  return n && *n != 0 ? *n : fallback;
}

std::optional<std::string> service_text_else(const Json& props, std::string_view first, std::string_view second) {
  std::optional<std::string> text = json_get_string(props, first);
  return text ? text : json_get_string(props, second);
}

std::unexpected<EngineError> service_refusal(const ServiceNodeArgs& args, std::string_view message) {
  return config_error(compile_error_text(args.node, args.component_id, message));
}

std::unexpected<EngineError> service_component_refusal(const ServiceNodeArgs& args, std::string_view message) {
  return service_refusal(args, fmt::format("{}: {}", args.component_id, message));
}

Result<std::string> service_required_text(const ServiceNodeArgs& args, std::string_view key, std::string_view hint) {
  std::optional<std::string> value = prop_non_empty_text(args.props, key);
  if (!value) return service_refusal(args, fmt::format("{}: {} required{}", args.component_id, key, hint));
  return std::move(*value);
}

namespace {

using ServiceCompileFn = Result<PlanStage> (*)(const ServiceNodeArgs& args);

// ---- Dispatch ----

// The REST and GraphQL API sources (is_rest_api_source, is_graphql_source); null while this
// build does not compile them.
constexpr ServiceCompileFn kRestApiSourceCompile = compile_rest_style_source;

struct ServiceCompileEntry {
  std::string_view id;
  ServiceCompileFn compile;  // null: owned, not compiled in this build yet
};

// Every exact id this compiler owns.
constexpr ServiceCompileEntry kServiceConnectors[] = {
    // REST, GraphQL and webhook, and the sinks that run on the REST sink
    {"snk.rest", compile_rest_sink},
    {"snk.webhook", compile_rest_sink},
    {"snk.graphql", compile_graphql_sink},
    {"snk.pinecone", compile_vector_store_sink},
    {"snk.qdrant", compile_vector_store_sink},
    {"snk.weaviate", compile_vector_store_sink},
    {"snk.milvus", compile_vector_store_sink},
    {"snk.elastic", compile_search_bulk_sink},
    {"snk.opensearch", compile_search_bulk_sink},

    // Search engines and vector stores
    {"src.elastic", compile_elastic_source},
    {"src.opensearch", compile_elastic_source},
    {"src.manticore", compile_manticore_source},
    {"snk.manticore", compile_manticore_sink},
    {"src.qdrant", compile_vector_source},
    {"src.weaviate", compile_vector_source},
    {"src.milvus", compile_vector_source},

    // Salesforce and DHIS2
    {"snk.salesforce", compile_salesforce_sink},
    {"snk.salesforce.bulk", compile_salesforce_bulk_sink},
    {"src.salesforce.bulk", compile_salesforce_bulk_query},
    {"snk.dhis2", compile_dhis2_sink},

    // Hugging Face and SharePoint
    {"snk.huggingface", compile_huggingface_sink},
    {"src.sharepoint", compile_sharepoint_source},
    {"snk.sharepoint", compile_sharepoint_sink},

    // Redis and DynamoDB
    {"snk.redis", compile_redis_sink},
    {"src.redis", compile_redis_source},
    {"src.dynamodb", compile_dynamodb_source},

    // MongoDB
    {"snk.mongodb", compile_mongo_sink},
    {"src.mongodb", compile_mongo_source},
};

const ServiceCompileEntry* service_entry(std::string_view id) { return component_row(kServiceConnectors, id); }

bool is_service_api_source(std::string_view id) { return is_graphql_source(id) || is_rest_api_source(id); }

}  // namespace

bool is_service_connector(std::string_view component_id) {
  return service_entry(component_id) != nullptr || is_service_api_source(component_id);
}

bool service_connector_compiles(std::string_view component_id) {
  if (const ServiceCompileEntry* entry = service_entry(component_id)) return entry->compile != nullptr;
  // Through a parameter: a constant set to a function would make the test a warning.
  constexpr auto set = [](ServiceCompileFn fn) { return fn != nullptr; };
  return is_service_api_source(component_id) && set(kRestApiSourceCompile);
}

Result<PlanStage> compile_service_connector(const ServiceNodeArgs& args) {
  ServiceCompileFn compile = nullptr;
  if (const ServiceCompileEntry* entry = service_entry(args.component_id)) compile = entry->compile;
  else if (is_service_api_source(args.component_id)) compile = kRestApiSourceCompile;
  if (compile == nullptr)
    return std::unexpected(not_in_build_error(args.component_id));
  // The service sinks send their rows as JSON read exactly from DuckDB (every digit kept), but
  // for those that hand over a file DuckDB writes from the rows (a Hugging Face dataset's
  // Parquet, a SharePoint file).
  if (args.component_id.starts_with("snk.")) {
    const bool file = args.component_id == "snk.huggingface" ||
                      (args.component_id == "snk.sharepoint" && json_get_string(args.props, "mode") == "file");
    declare_value_guard(file ? ValueGuard::CreatedFromRows : ValueGuard::ExactJson);
    // A MongoDB upsert holds its keys to the key rule (check_upsert_keys), NULL keys only, as the
    // documents of a repeated key are applied in order.
    if (args.component_id == "snk.mongodb" && json_get_string(args.props, "mode") == "upsert")
      declare_value_guard(ValueGuard::KeyRule);
  }
  return compile(args);
}

}  // namespace sorbel
