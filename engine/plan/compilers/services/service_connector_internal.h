#pragma once
// What the sections of the service connector compiler share: the readers of the settings they
// all take alike, the refusals in the form every compiler error takes, and each section's
// branches, which service_connector_compiler.cpp dispatches to by component id.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/plan/compilers/services/service_connector_compiler.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// ---- Shared by every section ----

// An optional text as a settings value: the text, or null when there is none.
Json service_text_or_null(const std::optional<std::string>& text);

// A count property: a non-negative JSON integer other than 0; 0 and anything else give
// `fallback`.
std::uint64_t service_count(const Json& props, std::string_view key, std::uint64_t fallback);

// The text of `first` when it is a JSON string (even an empty one), else that of `second`: a
// cleared first setting is refused rather than replaced by the second.
std::optional<std::string> service_text_else(const Json& props, std::string_view first, std::string_view second);

// The refusal of a node's setting, in the form every compiler error takes: the node named
// before `message`.
std::unexpected<EngineError> service_refusal(const ServiceNodeArgs& args, std::string_view message);

// service_refusal with the component id before `message` ("{component}: {message}"), since a
// pipeline may hold several nodes of one component.
std::unexpected<EngineError> service_component_refusal(const ServiceNodeArgs& args, std::string_view message);

// A required text setting (non-empty): its text, else the refusal "{component}: {key}
// required{hint}".
Result<std::string> service_required_text(const ServiceNodeArgs& args, std::string_view key,
                                          std::string_view hint = {});

// ---- The branches, by section ----

// REST and GraphQL sources (rest_source_compiler.cpp): the GraphQL sources (is_graphql_source)
// and the other REST-style API sources (is_rest_api_source).
Result<PlanStage> compile_rest_style_source(const ServiceNodeArgs& args);

// The REST sink and the sinks that run on it (rest_sink_compiler.cpp): snk.rest and
// snk.webhook; snk.graphql; snk.pinecone, snk.qdrant, snk.weaviate and snk.milvus; snk.elastic
// and snk.opensearch.
Result<PlanStage> compile_rest_sink(const ServiceNodeArgs& args);
Result<PlanStage> compile_graphql_sink(const ServiceNodeArgs& args);
Result<PlanStage> compile_vector_store_sink(const ServiceNodeArgs& args);
Result<PlanStage> compile_search_bulk_sink(const ServiceNodeArgs& args);

// Search engines and vector stores (search_compiler.cpp): src.elastic and src.opensearch;
// src.manticore and snk.manticore; src.qdrant, src.weaviate and src.milvus.
Result<PlanStage> compile_elastic_source(const ServiceNodeArgs& args);
Result<PlanStage> compile_manticore_source(const ServiceNodeArgs& args);
Result<PlanStage> compile_manticore_sink(const ServiceNodeArgs& args);
Result<PlanStage> compile_vector_source(const ServiceNodeArgs& args);

// Salesforce and DHIS2 (salesforce_compiler.cpp): snk.salesforce, snk.salesforce.bulk,
// src.salesforce.bulk and snk.dhis2.
Result<PlanStage> compile_salesforce_sink(const ServiceNodeArgs& args);
Result<PlanStage> compile_salesforce_bulk_sink(const ServiceNodeArgs& args);
Result<PlanStage> compile_salesforce_bulk_query(const ServiceNodeArgs& args);
Result<PlanStage> compile_dhis2_sink(const ServiceNodeArgs& args);

// Hugging Face and SharePoint (hub_sharepoint_compiler.cpp): snk.huggingface, src.sharepoint
// and snk.sharepoint.
Result<PlanStage> compile_huggingface_sink(const ServiceNodeArgs& args);
Result<PlanStage> compile_sharepoint_source(const ServiceNodeArgs& args);
Result<PlanStage> compile_sharepoint_sink(const ServiceNodeArgs& args);

// Redis, DynamoDB and MongoDB (store_compiler.cpp): snk.redis, src.redis, src.dynamodb,
// snk.mongodb and src.mongodb.
Result<PlanStage> compile_redis_sink(const ServiceNodeArgs& args);
Result<PlanStage> compile_redis_source(const ServiceNodeArgs& args);
Result<PlanStage> compile_dynamodb_source(const ServiceNodeArgs& args);
Result<PlanStage> compile_mongo_sink(const ServiceNodeArgs& args);
Result<PlanStage> compile_mongo_source(const ServiceNodeArgs& args);

}  // namespace sorbel
