#pragma once
// The node compiler's branches for the SaaS, REST, search, vector-store and key-value
// connectors: REST and GraphQL sources and sinks (and the webhook, bulk and vector-store sinks
// that run on the REST sink), Elasticsearch, OpenSearch and Manticore, Qdrant, Weaviate and
// Milvus, Salesforce, DHIS2, Hugging Face, SharePoint, MongoDB, Redis and DynamoDB. Each reads
// the node's properties once, checks what is required, applies the defaults and returns the
// plan stage of its native step; the executors in engine/connectors/services read the same
// keys. Nothing connects at compile time. Errors are Config in compile_error_text's form,
// naming the node. The branches are written by section (service_connector_internal.h);
// service_connector_compiler.cpp holds what the sections share and the table of owned ids.

#include <string_view>

#include "engine/base/json/value.h"
#include "engine/error.h"
#include "engine/plan/compilers/node_compile_args.h"
#include "engine/plan/plan_stage.h"

namespace sorbel {

// What the node compiler hands to a service connector's branch.
using ServiceNodeArgs = NodeCompileArgs;

// ---- REST and GraphQL sources ----

// The stage of src.rest, the SaaS presets, OData, SAP OData, SOAP, SAP RFC and the GraphQL
// sources (is_rest_api_source). Its settings are the REST source record
// (engine/connectors/services/rest/source_spec.h): "node_id", "http" (the node's transport or
// null), "parent_relation", "url_template", "parent_key_column", "remote_access",
// "incremental_field", "incremental_initial", "on_parent_error", "url", "method", "headers"
// ([name, value] pairs, the authentication header included), "body", "response_path", "paging"
// ({"kind": none|cursor|offset|page|link|nextUrl, ...}), "raw_response_destination", "oauth",
// "columns", "max_requests", "concurrency", "max_pages", "checkpoint", "xml_response",
// "response_metadata". The record holds the node's credentials.
inline constexpr std::string_view kRestSourceKind = "run_rest_source";

// ---- REST sink, and the webhook, GraphQL, bulk and vector-store sinks that run on it ----

// The stage of snk.rest, snk.webhook, snk.graphql, snk.elastic, snk.opensearch and the vector-store
// sinks. Its settings: "relation", "url", "method", "headers" ([[name, value], ...] in sending
// order), "body_kind" ("batch", "row", "text" or "ndjson_bulk"), "extra_fields" ([[key, JSON
// value], ...] after the rows of a batch object), "body_wrap", "bulk_action_line" and
// "body_template" (text or null), and "send_when_empty" (false: no rows, no request).
inline constexpr std::string_view kRestSinkKind = "run_rest_sink";

// ---- Search engines and vector stores ----

// The stage kinds of the search-engine and vector-store connectors. Their settings records,
// filled by the compiler and read by engine/connectors/services (nulls stand for absent
// optional texts):
// - run_elastic_source (src.elastic, src.opensearch): {"node_id", "endpoint", "index",
//   "api_key", "query", "sort" (a JSON array in search_after paging, else null), "size",
//   "max_pages"};
// - run_manticore_source: {"node_id", "endpoint", "table", "query", "username", "password",
//   "limit", "max_pages"};
// - run_manticore_sink: {"relation", "endpoint", "table", "mode" ("insert" or "replace"),
//   "username", "password", "batch_size"};
// - run_qdrant_source: {"node_id", "cluster_url", "collection", "api_key", "page_size",
//   "max_pages", "with_vector"};
// - run_weaviate_source: {"node_id", "endpoint", "class", "api_key", "page_size", "max_pages",
//   "with_vector"};
// - run_milvus_source: {"node_id", "endpoint", "collection", "api_key", "filter",
//   "output_fields", "page_size", "max_pages"}.
// The vector stores' API keys are "" when not given; the other secrets are null.
inline constexpr std::string_view kElasticSourceKind = "run_elastic_source";
inline constexpr std::string_view kManticoreSourceKind = "run_manticore_source";
inline constexpr std::string_view kManticoreSinkKind = "run_manticore_sink";
inline constexpr std::string_view kQdrantSourceKind = "run_qdrant_source";
inline constexpr std::string_view kWeaviateSourceKind = "run_weaviate_source";
inline constexpr std::string_view kMilvusSourceKind = "run_milvus_source";

// ---- Salesforce and DHIS2 ----

inline constexpr std::string_view kSalesforceSinkKind = "run_salesforce_sink";
inline constexpr std::string_view kSalesforceBulkSinkKind = "run_salesforce_bulk_sink";
inline constexpr std::string_view kSalesforceBulkQueryKind = "run_salesforce_bulk_query";
inline constexpr std::string_view kDhis2SinkKind = "run_dhis2_sink";

// ---- Hugging Face and SharePoint ----

// snk.huggingface: {"relation", "repo", "path", "revision", "token", "commit_message",
// "private"}. "repo" is trimmed and loses every leading "hf://" and "datasets/" and every
// leading and trailing "/", and must then hold owner/name; "token" must not be blank (kept as
// written); "path" is trimmed of white space and leading "/" ("data/train.parquet" when nothing
// is left); a blank "commitMessage" gives "Add {path}", a blank "revision" "main".
inline constexpr std::string_view kHuggingFaceSinkKind = "run_huggingface_sink";
// src.sharepoint: {"node_id", "site_url", "username", "password", "mode", "list_name",
// "select", "filter", "page_size", "file_url", "format"}. "mode" is list (also when absent or
// empty) or file; list needs "listName", file "fileUrl"; then "siteUrl" and "username". "pageSize"
// is a whole number capped at 5000, 1000 when absent or 0.
inline constexpr std::string_view kSharePointSourceKind = "run_sharepoint_source";
// snk.sharepoint: {"relation", "site_url", "username", "password", "mode", "list_name",
// "folder_url", "file_name", "format", "overwrite"}. "mode" as for the source; file needs
// "folderUrl" and "fileName" ("overwrite" true unless false), list "listName"; then "siteUrl"
// and "username".
inline constexpr std::string_view kSharePointSinkKind = "run_sharepoint_sink";

// ---- Redis and DynamoDB ----

// snk.redis: {"relation", "url", "key_column", "value_column", "ttl_seconds", "batch_size"}.
inline constexpr std::string_view kRedisSinkKind = "run_redis_sink";
// src.redis: {"node_id", "url", "key_pattern", "limit"}.
inline constexpr std::string_view kRedisSourceKind = "run_redis_source";
// src.dynamodb: {"node_id", "region", "access_key_id", "secret_access_key", "table_name",
// "session_token", "limit_per_page", "max_pages"}.
inline constexpr std::string_view kDynamoDbSourceKind = "run_dynamodb_source";

// ---- MongoDB ----

inline constexpr std::string_view kMongoSinkKind = "run_mongodb_sink";
inline constexpr std::string_view kMongoSourceKind = "run_mongodb_source";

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
