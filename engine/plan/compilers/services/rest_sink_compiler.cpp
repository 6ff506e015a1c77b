// The REST sink (snk.rest, snk.webhook) and the sinks that run on its stage (kRestSinkKind):
// snk.graphql, the vector-store sinks and the search engines' bulk sinks.

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/url/percent_encoding.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/url/url_text.h"
#include "engine/base/url/userinfo.h"
#include "engine/doc/node_props.h"
#include "engine/plan/compilers/services/service_connector_internal.h"
#include "engine/readers/host_reach.h"
#include "engine/readers/http_options.h"

namespace sorbel {

namespace {

// The record of the run_rest_sink stage (engine/connectors/services/rest/sink.h reads it back).
struct RestSinkRecord {
  std::string relation;
  std::string url;
  std::string method = "POST";
  std::vector<HttpHeaderPair> headers;
  std::string body_kind;
  std::vector<std::pair<std::string, Json>> extra_fields;
  std::optional<std::string> body_wrap;
  std::optional<std::string> bulk_action_line;
  std::optional<std::string> body_template;
  // False for the fixed services (search bulk API, vector stores): an empty request is either
  // refused by them (a bulk request needs at least one action) or does nothing, so a run with
  // no rows makes no request at all.
  bool send_when_empty = true;
};

Json rest_sink_record_json(const RestSinkRecord& r) {
  Json headers = Json::array();
  for (const auto& [name, value] : r.headers) headers.push_back(Json::array({name, value}));
  Json extra = Json::array();
  for (const auto& [key, value] : r.extra_fields) extra.push_back(Json::array({key, value}));
  return Json{{"relation", r.relation},
              {"url", r.url},
              {"method", r.method},
              {"headers", std::move(headers)},
              {"body_kind", r.body_kind},
              {"extra_fields", std::move(extra)},
              {"body_wrap", service_text_or_null(r.body_wrap)},
              {"bulk_action_line", service_text_or_null(r.bulk_action_line)},
              {"body_template", service_text_or_null(r.body_template)},
              {"send_when_empty", r.send_when_empty}};
}

// The record of a sink reading the relation wired into "main" (Config missing_main_input_error
// without one); the branch fills in the rest.
Result<RestSinkRecord> rest_sink_record(const ServiceNodeArgs& args) {
  TRY_ASSIGN(std::string main, required_main_input(args));
  RestSinkRecord r;
  r.relation = std::move(main);
  return r;
}

// A base address without its trailing "/" characters, before a fixed path is appended.
std::string_view rest_sink_base(std::string_view endpoint) {
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  return endpoint;
}

// A choice property that must be one of `choices` when it is set (and not empty): a misspelt
// choice would otherwise fall to a default that sends the rows differently (one request per row
// instead of one batch). For the choices the catalog does not list, which the run's property
// check therefore never sees.
Result<std::optional<std::string>> rest_sink_choice(const ServiceNodeArgs& args, std::string_view key,
                                                    std::initializer_list<std::string_view> choices) {
  std::optional<std::string> value = json_get_string(args.props, key);
  if (!value || value->empty()) return std::optional<std::string>();
  for (std::string_view choice : choices)
    if (*value == choice) return value;
  std::string listed;
  for (std::string_view choice : choices) listed += (listed.empty() ? "" : ", ") + std::string(choice);
  return service_refusal(
      args, fmt::format("{}: {} must be one of {}, not {}", args.component_id, key, listed, debug_quoted(*value)));
}

// The upstream relation, the node's http(s) URL, then the stage around the record. The URL is
// declared as the host the rows go to, named by `property` (the setting it was built from),
// with the credentials its headers carry.
Result<PlanStage> rest_sink_stage(const ServiceNodeArgs& args, RestSinkRecord record, std::string_view property,
                                  std::string_view credential) {
  if (!has_http_scheme(record.url))
    return service_refusal(args, fmt::format("{}: the URL must begin with http:// or https://, not {}",
                                             args.component_id, debug_quoted(url_for_display(record.url))));
  declare_url_host(record.url, property, credential);
  return native_sink_stage(args.common, kRestSinkKind, rest_sink_record_json(record), record.relation);
}

// The node's own headers, then the one its authType, authToken and authHeader make.
std::vector<HttpHeaderPair> rest_sink_headers_with_auth(const Json& props) {
  std::vector<HttpHeaderPair> headers = http_headers_option(props);
  if (auto auth = http_auth_header(props)) headers.push_back(std::move(*auth));
  return headers;
}

bool rest_sink_names_content_type(const std::vector<HttpHeaderPair>& headers) {
  for (const auto& [name, value] : headers)
    if (iequals_ascii(name, "content-type")) return true;
  return false;
}

}  // namespace

// snk.rest and snk.webhook: one branch; the id decides only whether rows go in one batch
// (snk.rest) or one request each (snk.webhook) when the node does not say.
Result<PlanStage> compile_rest_sink(const ServiceNodeArgs& args) {
  TRY_ASSIGN(RestSinkRecord r, rest_sink_record(args));
  TRY_ASSIGN(r.url, service_required_text(args, "url"));
  // The method goes into the request line as written: only the four a sink sends are taken, so
  // that no setting can rewrite that line.
  if (std::optional<std::string> method = json_get_string(args.props, "method"); method && !method->empty()) {
    r.method = ascii_upper(*method);
    if (r.method != "POST" && r.method != "PUT" && r.method != "PATCH" && r.method != "DELETE")
      return service_refusal(args, fmt::format("{}: method must be one of POST, PUT, PATCH, DELETE, not {}",
                                               args.component_id, debug_quoted(*method)));
  }
  // bodyType and batchMode are catalog choices, which the run checks before any stage; bodyShape
  // is not, so it is checked here.
  TRY_ASSIGN(std::optional<std::string> body_shape,
             rest_sink_choice(args, "bodyShape", {"batch", "row", "text", "ndjson_bulk"}));
  std::optional<std::string> batch_mode = json_get_string(args.props, "batchMode");
  if (json_get_string(args.props, "bodyType") == "text") {
    r.body_kind = "text";
    r.body_template = json_get_string(args.props, "bodyTemplate").value_or("");
  } else if (body_shape) {
    r.body_kind = *body_shape;
  } else if (batch_mode) {
    r.body_kind = *batch_mode == "array" ? "batch" : "row";
  } else {
    r.body_kind = args.component_id == "snk.webhook" ? "row" : "batch";
  }
  r.headers = rest_sink_headers_with_auth(args.props);
  r.body_wrap = prop_non_empty_text(args.props, "bodyWrap");
  return rest_sink_stage(args, std::move(r), "url", http_request_credentials(args.props));
}

// snk.graphql: every row in one POST, as the "variables" of the mutation document.
Result<PlanStage> compile_graphql_sink(const ServiceNodeArgs& args) {
  TRY_ASSIGN(RestSinkRecord r, rest_sink_record(args));
  const std::optional<std::string> url = service_text_else(args.props, "url", "endpoint");
  if (!url || url->empty())
    return service_refusal(args, fmt::format("{}: url required (GraphQL endpoint)", args.component_id));
  const std::optional<std::string> document = service_text_else(args.props, "mutation", "query");
  if (!document || trim_view(*document).empty())
    return service_refusal(args, fmt::format("{}: mutation (GraphQL document) required", args.component_id));
  r.url = *url;
  r.headers = rest_sink_headers_with_auth(args.props);
  r.body_kind = "batch";
  r.extra_fields.emplace_back("query", Json(*document));
  r.body_wrap = "variables";
  return rest_sink_stage(args, std::move(r), json_get_string(args.props, "url") ? "url" : "endpoint",
                         http_request_credentials(args.props));
}

// snk.pinecone, snk.qdrant, snk.weaviate, snk.milvus: one batch-write call of the service, the
// upstream rows already in its record shape. They take their key from "apiKey", never from
// the authType family.
Result<PlanStage> compile_vector_store_sink(const ServiceNodeArgs& args) {
  TRY_ASSIGN(RestSinkRecord r, rest_sink_record(args));
  r.body_kind = "batch";
  r.send_when_empty = false;
  r.headers = http_headers_option(args.props);
  const std::string_view id = args.component_id;
  std::optional<HttpHeaderPair> key_header;
  std::string_view address_property = "endpoint";
  if (id == "snk.pinecone") {
    address_property = "indexHost";
    TRY_ASSIGN(std::string host,
               service_required_text(args, "indexHost", " (e.g. my-index-abc123.svc.us-east-1.pinecone.io)"));
    std::string_view rest = host;
    while (rest.starts_with("https://")) rest.remove_prefix(8);
    r.url = fmt::format("https://{}/vectors/upsert", rest);
    r.body_wrap = "vectors";
    if (auto key = prop_non_empty_text(args.props, "apiKey")) key_header = HttpHeaderPair{"Api-Key", *key};
  } else if (id == "snk.qdrant") {
    address_property = "clusterUrl";
    TRY_ASSIGN(std::string cluster, service_required_text(args, "clusterUrl"));
    TRY_ASSIGN(std::string collection, service_required_text(args, "collection"));
    // The collection is one path segment: encoded, a name holding "/", "?" or "#" cannot send
    // the points to another collection or endpoint.
    r.url = fmt::format("{}/collections/{}/points", rest_sink_base(cluster),
                        percent_encode(collection));
    r.method = "PUT";
    r.body_wrap = "points";
    if (auto key = prop_non_empty_text(args.props, "apiKey")) key_header = HttpHeaderPair{"api-key", *key};
  } else if (id == "snk.weaviate") {
    TRY_ASSIGN(std::string endpoint,
               service_required_text(args, "endpoint", " (e.g. https://my-cluster.weaviate.network)"));
    r.url = fmt::format("{}/v1/batch/objects", rest_sink_base(endpoint));
    r.body_wrap = "objects";
    if (auto key = prop_non_empty_text(args.props, "apiKey"))
      key_header = HttpHeaderPair{"Authorization", "Bearer " + *key};
  } else {
    TRY_ASSIGN(std::string endpoint, service_required_text(args, "endpoint"));
    TRY_ASSIGN(std::string collection, service_required_text(args, "collection"));
    r.url = fmt::format("{}/v1/vector/insert", rest_sink_base(endpoint));
    r.body_wrap = "data";
    r.extra_fields.emplace_back("collectionName", Json(collection));
    if (auto key = prop_non_empty_text(args.props, "apiKey"))
      key_header = HttpHeaderPair{"Authorization", "Bearer " + *key};
  }
  const std::string credential = credential_names({header_credential(r.headers), key_header ? "apiKey" : ""});
  if (key_header) r.headers.push_back(std::move(*key_header));
  return rest_sink_stage(args, std::move(r), address_property, credential);
}

// snk.elastic and snk.opensearch: one _bulk request, an index action before every row.
Result<PlanStage> compile_search_bulk_sink(const ServiceNodeArgs& args) {
  TRY_ASSIGN(RestSinkRecord r, rest_sink_record(args));
  // "host" stands in only when "endpoint" is absent: a cleared endpoint is refused.
  const std::optional<std::string> endpoint = service_text_else(args.props, "endpoint", "host");
  if (!endpoint || endpoint->empty())
    return service_refusal(args, fmt::format("{}: endpoint required", args.component_id));
  TRY_ASSIGN(std::string index, service_required_text(args, "index"));
  r.url = fmt::format("{}/_bulk", rest_sink_base(*endpoint));
  r.body_kind = "ndjson_bulk";
  r.send_when_empty = false;
  r.headers = http_headers_option(args.props);
  // A content type of the node's own wins, as in every REST request; two would leave the server
  // to pick one.
  if (!rest_sink_names_content_type(r.headers)) r.headers.emplace_back("Content-Type", "application/x-ndjson");
  const std::optional<std::string> key = prop_non_empty_text(args.props, "apiKey");
  const std::string credential = credential_names({header_credential(r.headers), key ? "apiKey" : ""});
  if (key) r.headers.emplace_back("Authorization", "ApiKey " + *key);
  // Written by the JSON writer, so an index name holding a backslash or a control character
  // still gives a valid action line.
  r.bulk_action_line = json_to_compact(Json{{"index", Json{{"_index", index}}}});
  return rest_sink_stage(args, std::move(r), json_get_string(args.props, "endpoint") ? "endpoint" : "host",
                         credential);
}

}  // namespace sorbel
