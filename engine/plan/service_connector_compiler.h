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

// ---- REST sink, and the webhook, GraphQL, bulk and vector-store sinks that run on it ----

// ---- Search engines and vector stores ----

// ---- Salesforce and DHIS2 ----

// ---- Hugging Face and SharePoint ----

inline constexpr std::string_view kHuggingFaceSinkKind = "run_huggingface_sink";
inline constexpr std::string_view kSharePointSourceKind = "run_sharepoint_source";
inline constexpr std::string_view kSharePointSinkKind = "run_sharepoint_sink";

// snk.huggingface: settings {"relation", "repo", "path", "revision", "token", "commit_message",
// "private"}. "repo" is trimmed and loses every leading "hf://" and "datasets/" and every
// leading and trailing "/", and must then hold owner/name; "token" must not be blank (kept as
// written); "path" is trimmed of white space and leading "/" ("data/train.parquet" when nothing
// is left); a blank "commitMessage" gives "Add {path}", a blank "revision" "main".
Result<PlanStage> compile_huggingface_sink(const ServiceNodeArgs& args);

// src.sharepoint: settings {"node_id", "site_url", "username", "password", "mode", "list_name",
// "select", "filter", "page_size", "file_url", "format"}. "mode" is list (also when absent or
// empty) or file; list needs "listName", file "fileUrl"; then "siteUrl" and "username". "pageSize"
// is a whole number capped at 5000, 1000 when absent or 0.
Result<PlanStage> compile_sharepoint_source(const ServiceNodeArgs& args);

// snk.sharepoint: settings {"relation", "site_url", "username", "password", "mode", "list_name",
// "folder_url", "file_name", "format", "overwrite"}. "mode" as for the source; file needs
// "folderUrl" and "fileName" ("overwrite" true unless false), list "listName"; then "siteUrl"
// and "username".
Result<PlanStage> compile_sharepoint_sink(const ServiceNodeArgs& args);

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
