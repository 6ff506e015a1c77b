#pragma once
// The node compiler's branches for the SaaS, REST, search, vector-store and key-value
// connectors: REST and GraphQL sources and sinks (and the webhook, bulk and vector-store sinks
// that run on the REST sink), Elasticsearch, OpenSearch and Manticore, Qdrant, Weaviate and
// Milvus, Salesforce, DHIS2, Hugging Face, SharePoint, MongoDB, Redis and DynamoDB. Each reads
// the node's properties once, checks what is required, applies the defaults and returns the
// plan stage of its native step; the executors in engine/connectors/services read the same
// keys. Nothing connects at compile time. Errors are Config in compile_error_text's form,
// naming the node.

#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json_value.h"
#include "engine/builders/node_inputs.h"
#include "engine/doc/pipeline_doc.h"
#include "engine/error.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// What the node compiler hands to a service connector's branch: the node, its component id and
// properties, its inputs, the columns of its upstream relation when known, and the stage fields
// common to every path (retries, limits).
struct ServiceNodeArgs {
  const PipelineNode& node;
  std::string_view component_id;
  const Json& props;
  const NodeInputs& inputs;
  const std::vector<std::string>& upstream_columns;
  const PlanStage& common;
};

// ---- REST and GraphQL sources ----

// The stage of src.rest, the SaaS presets, OData, SAP OData, SOAP, SAP RFC and the GraphQL
// sources (is_rest_api_source). Its settings are the REST source record
// (engine/connectors/services/rest_source_spec.h): "node_id", "http" (the node's transport or
// null), "parent_relation", "url_template", "parent_key_column", "remote_access",
// "incremental_field", "incremental_initial", "on_parent_error", "url", "method", "headers"
// ([name, value] pairs, the authentication header included), "body", "response_path", "paging"
// ({"kind": none|cursor|offset|page|link|nextUrl, ...}), "raw_response_destination", "oauth",
// "columns", "max_requests", "concurrency", "max_pages", "checkpoint", "xml_response",
// "response_metadata". The record holds the node's credentials.
inline constexpr std::string_view kRestSourceKind = "run_rest_source";

// ---- REST sink, and the webhook, GraphQL, bulk and vector-store sinks that run on it ----

// ---- Search engines and vector stores ----

// ---- Salesforce and DHIS2 ----

// ---- Hugging Face and SharePoint ----

// ---- Redis and DynamoDB ----

// ---- MongoDB ----

// ---- The family as a whole ----

// True for every component id this compiler owns (its exact ids, and the REST and GraphQL API
// sources of engine/readers/http_options.h), whether or not this build compiles it yet.
bool is_service_connector(std::string_view component_id);

// True when this build compiles `component_id`.
bool service_connector_compiles(std::string_view component_id);

// The plan stage of the node, its native step in `PlanStage::native`; Unsupported "{component}
// is not available in this build yet" for an owned id this build does not compile.
Result<PlanStage> compile_service_connector(const ServiceNodeArgs& args);

}  // namespace sorbel
