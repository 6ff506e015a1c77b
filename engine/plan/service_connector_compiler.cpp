#include "engine/plan/service_connector_compiler.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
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

// ---- Salesforce and DHIS2 ----

// A refusal of a Salesforce or DHIS2 node: the node named before the component's own text.
std::unexpected<EngineError> sf_refusal(const ServiceNodeArgs& args, std::string_view message) {
  return config_error(compile_error_text(args.node, args.component_id, message));
}

// A count property: a non-negative JSON integer; 0 and anything else give `fallback`.
std::uint64_t sf_count_or(const Json& props, std::string_view key, std::uint64_t fallback) {
  std::optional<std::uint64_t> n = value_as_u64(find_prop(props, key));
  return n && *n != 0 ? *n : fallback;
}

// A text property that is consulted only when `first` is absent: a present but empty first
// property is not replaced.
std::optional<std::string> sf_text_else(const Json& props, std::string_view first, std::string_view second) {
  std::optional<std::string> text = json_get_string(props, first);
  return text ? text : json_get_string(props, second);
}

Json sf_text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Seconds as the stages' milliseconds; a count that large is no real interval.
std::uint64_t sf_seconds_as_ms(std::uint64_t seconds) {
  constexpr std::uint64_t kMaxSeconds = std::uint64_t{1} << 40;
  return std::min(seconds, kMaxSeconds) * 1000;
}

// The org's address and credentials, read alike by the three Salesforce stages. In
// client-credentials mode neither the instance URL nor the access token is required (the
// token answer may name the instance); with a bearer token both are.
struct SfConnection {
  std::string instance_url;
  std::string access_token;
  Json oauth;  // null, or the token request's settings
};

Result<SfConnection> sf_connection(const ServiceNodeArgs& args) {
  const Json& props = args.props;
  auto oauth = oauth_client_credentials(props, true);
  if (!oauth) return sf_refusal(args, oauth.error());
  std::string instance = json_get_string(props, "instanceUrl").value_or("");
  while (instance.ends_with('/')) instance.pop_back();
  std::optional<std::string> token = prop_non_empty_text(props, "accessToken");
  SfConnection connection{instance, token.value_or(""), nullptr};
  if (*oauth) {
    const OAuthClientSpec& spec = **oauth;
    connection.oauth = Json{{"token_url", spec.token_url},
                            {"client_id", spec.client_id},
                            {"client_secret", spec.client_secret},
                            {"scope", sf_text_or_null(spec.scope)}};
    return connection;
  }
  if (instance.empty())
    return sf_refusal(args,
                      fmt::format("{}: instanceUrl required (e.g. https://yourorg.my.salesforce.com)", args.component_id));
  if (!token)
    return sf_refusal(args, fmt::format("{}: accessToken required (Bearer OAuth token; use ${{ENV:SF_TOKEN}}), or set "
                                        "Auth mode to OAuth Client Credentials",
                                        args.component_id));
  return connection;
}

Result<std::string> sf_object(const ServiceNodeArgs& args) {
  std::optional<std::string> object = sf_text_else(args.props, "object", "sobject");
  if (!object || object->empty()) return sf_refusal(args, fmt::format("{}: object required (e.g. Account)", args.component_id));
  return *object;
}

// "externalIdField" when not empty; an upsert needs it.
Result<std::optional<std::string>> sf_external_id_field(const ServiceNodeArgs& args, std::string_view operation) {
  std::optional<std::string> field = prop_non_empty_text(args.props, "externalIdField");
  if (operation == "upsert" && !field)
    return sf_refusal(args, fmt::format("{}: externalIdField required when operation = upsert", args.component_id));
  return field;
}

std::string sf_api_version(const Json& props) { return prop_non_empty_text_or(props, "apiVersion", "v60.0"); }
std::string sf_id_field(const Json& props) { return prop_non_empty_text_or(props, "idField", "Id"); }

// The sinks' stage: the upstream relation as its input, and a sink.
PlanStage sf_sink_stage(const ServiceNodeArgs& args, std::string_view kind, const std::string& relation, Json settings) {
  PlanStage stage = service_native_stage(args.common, kind, std::move(settings));
  stage.input_relation = relation;
  stage.main_input = relation;
  stage.sink.emplace();
  return stage;
}

Result<PlanStage> compile_salesforce_sink(const ServiceNodeArgs& args) {
  const Json& props = args.props;
  std::optional<std::string> relation = main_input_relation(args.inputs);
  if (!relation) return config_error(missing_main_input_error(args.node));
  TRY_ASSIGN(SfConnection connection, sf_connection(args));
  TRY_ASSIGN(std::string object, sf_object(args));
  const std::string operation = ascii_lower(json_get_string(props, "operation").value_or("insert"));
  if (!one_of(operation, {"insert", "update", "upsert", "delete"}))
    return sf_refusal(args, fmt::format("{}: operation must be insert|update|upsert|delete (got '{}')",
                                        args.component_id, operation));
  TRY_ASSIGN(std::optional<std::string> external_id, sf_external_id_field(args, operation));
  if (json_get_string(props, "api").value_or("collections") == "bulk")
    return sf_refusal(args, fmt::format("{}: api='bulk' is no longer a mode of this node - use the Salesforce Bulk "
                                        "sink (snk.salesforce.bulk) for Bulk API 2.0, or 'collections' (<=200 "
                                        "records/request) here. See docs/salesforce-sink/IMPLEMENTATION.md.",
                                        args.component_id));
  const std::uint64_t batch = std::min<std::uint64_t>(sf_count_or(props, "batchSize", 200), 200);
  Json settings{{"relation", *relation},
                {"instance_url", connection.instance_url},
                {"api_version", sf_api_version(props)},
                {"access_token", connection.access_token},
                {"object", object},
                {"operation", operation},
                {"id_field", sf_id_field(props)},
                {"external_id_field", sf_text_or_null(external_id)},
                {"oauth", connection.oauth},
                {"results_path", sf_text_or_null(prop_non_empty_text(props, "resultsPath"))},
                {"batch_size", batch},
                {"all_or_none", prop_bool(props, "allOrNone", false)},
                {"fail_on_error", prop_bool(props, "failOnError", true)}};
  return sf_sink_stage(args, kSalesforceSinkKind, *relation, std::move(settings));
}

Result<PlanStage> compile_salesforce_bulk_sink(const ServiceNodeArgs& args) {
  const Json& props = args.props;
  std::optional<std::string> relation = main_input_relation(args.inputs);
  if (!relation) return config_error(missing_main_input_error(args.node));
  TRY_ASSIGN(SfConnection connection, sf_connection(args));
  TRY_ASSIGN(std::string object, sf_object(args));
  std::string operation = ascii_lower(json_get_string(props, "operation").value_or("insert"));
  if (operation == "harddelete") operation = "hardDelete";
  if (!one_of(operation, {"insert", "update", "upsert", "delete", "hardDelete"}))
    return sf_refusal(args, fmt::format("{}: operation must be insert|update|upsert|delete|hardDelete (got '{}')",
                                        args.component_id, operation));
  TRY_ASSIGN(std::optional<std::string> external_id, sf_external_id_field(args, operation));
  Json settings{{"relation", *relation},
                {"instance_url", connection.instance_url},
                {"api_version", sf_api_version(props)},
                {"access_token", connection.access_token},
                {"object", object},
                {"operation", operation},
                {"id_field", sf_id_field(props)},
                {"external_id_field", sf_text_or_null(external_id)},
                {"assignment_rule_id", sf_text_or_null(prop_non_empty_text(props, "assignmentRuleId"))},
                {"oauth", connection.oauth},
                {"results_path", sf_text_or_null(prop_non_empty_text(props, "resultsPath"))},
                {"poll_interval_ms", sf_seconds_as_ms(sf_count_or(props, "pollIntervalSecs", 5))},
                {"timeout_ms", sf_seconds_as_ms(sf_count_or(props, "timeoutSecs", 3600))},
                {"fail_on_error", prop_bool(props, "failOnError", true)}};
  return sf_sink_stage(args, kSalesforceBulkSinkKind, *relation, std::move(settings));
}

Result<PlanStage> compile_salesforce_bulk_query(const ServiceNodeArgs& args) {
  const Json& props = args.props;
  TRY_ASSIGN(SfConnection connection, sf_connection(args));
  std::optional<std::string> query = sf_text_else(props, "query", "soql");
  if (!query || trim_view(*query).empty())
    return sf_refusal(args, fmt::format("{}: query required (a SOQL SELECT, e.g. SELECT Id, Name FROM Account)",
                                        args.component_id));
  std::string operation = ascii_lower(json_get_string(props, "operation").value_or("query"));
  if (operation == "queryall") operation = "queryAll";
  if (operation != "query" && operation != "queryAll")
    return sf_refusal(args, fmt::format("{}: operation must be query|queryAll (got '{}')", args.component_id, operation));
  const std::uint64_t max_records = sf_count_or(props, "maxRecords", 0);
  Json columns = nullptr;
  if (args.node.data.schema) {
    columns = Json::array();
    for (const Column& column : *args.node.data.schema)
      columns.push_back(Json{{"name", column.name}, {"type", column_type_name(column.type)}});
  }
  Json settings{{"max_records", max_records == 0 ? Json(nullptr) : Json(max_records)},
                {"node_id", args.node.id},
                {"instance_url", connection.instance_url},
                {"api_version", sf_api_version(props)},
                {"access_token", connection.access_token},
                {"query", *query},
                {"operation", operation},
                {"oauth", connection.oauth},
                {"columns", std::move(columns)},
                {"poll_interval_ms", sf_seconds_as_ms(sf_count_or(props, "pollIntervalSecs", 5))},
                {"timeout_ms", sf_seconds_as_ms(sf_count_or(props, "timeoutSecs", 3600))}};
  PlanStage stage = service_native_stage(args.common, kSalesforceBulkQueryKind, std::move(settings));
  stage.input_relation.reset();
  return stage;
}

Result<PlanStage> compile_dhis2_sink(const ServiceNodeArgs& args) {
  const Json& props = args.props;
  std::optional<std::string> relation = main_input_relation(args.inputs);
  if (!relation) return sf_refusal(args, "snk.dhis2 needs an upstream input");
  std::optional<std::string> url = prop_non_empty_text(props, "url");
  if (!url)
    return sf_refusal(args, "snk.dhis2: set url to the import endpoint, e.g. https://<host>/api/dataValueSets or "
                            "https://<host>/api/tracker");
  std::optional<HttpHeaderPair> auth = http_auth_header(props);
  const std::string import_type = json_get_string(props, "importType").value_or("aggregate");
  if (import_type != "aggregate" && import_type != "tracker")
    return sf_refusal(args, fmt::format("snk.dhis2: importType must be 'aggregate' or 'tracker', got '{}'", import_type));
  const std::string tracker_resource = json_get_string(props, "trackerResource").value_or("events");
  if (import_type == "tracker" &&
      !one_of(tracker_resource, {"trackedEntities", "events", "enrollments", "relationships"}))
    return sf_refusal(args, fmt::format("snk.dhis2: trackerResource must be one of trackedEntities / events / "
                                        "enrollments / relationships, got '{}'",
                                        tracker_resource));
  Json settings{{"relation", *relation},
                {"url", *url},
                {"import_type", import_type},
                {"tracker_resource", tracker_resource},
                {"import_strategy", prop_non_empty_text_or(props, "importStrategy", "CREATE_AND_UPDATE")},
                {"atomic_mode", prop_non_empty_text_or(props, "atomicMode", "ALL")},
                {"auth_header", auth ? Json::array({auth->first, auth->second}) : Json(nullptr)},
                {"chunk_size", sf_count_or(props, "chunkSize", 1000)},
                {"dry_run", prop_bool(props, "dryRun", false)},
                {"fail_on_conflict", prop_bool(props, "failOnConflict", true)}};
  return sf_sink_stage(args, kDhis2SinkKind, *relation, std::move(settings));
}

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
    {"snk.salesforce", compile_salesforce_sink},
    {"snk.salesforce.bulk", compile_salesforce_bulk_sink},
    {"src.salesforce.bulk", compile_salesforce_bulk_query},
    {"snk.dhis2", compile_dhis2_sink},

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
