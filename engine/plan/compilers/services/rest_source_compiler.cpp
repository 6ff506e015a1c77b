// The REST and GraphQL sources: src.rest, the SaaS presets, OData, SAP OData, SOAP, SAP RFC and
// the GraphQL sources, all compiled to the REST source stage (kRestSourceKind).

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/doc/doc_writer.h"
#include "engine/doc/node_props.h"
#include "engine/plan/compilers/remote_access_settings.h"
#include "engine/plan/compilers/services/service_connector_internal.h"
#include "engine/readers/host_reach.h"
#include "engine/readers/http_options.h"
#include "engine/readers/storage_options.h"

namespace sorbel {

namespace {

// A JSON pointer as the stage reads it: a path written without its leading "/" gets one.
std::string rest_pointer(std::string_view path) {
  return path.starts_with('/') ? std::string(path) : "/" + std::string(path);
}

bool rest_has_header(const std::vector<HttpHeaderPair>& headers, std::string_view name) {
  for (const auto& header : headers)
    if (iequals_ascii(header.first, name)) return true;
  return false;
}

Json rest_headers_json(const std::vector<HttpHeaderPair>& headers) {
  Json out = Json::array();
  for (const auto& [name, value] : headers) out.push_back(Json::array({name, value}));
  return out;
}

Json rest_transport_json(const std::optional<HttpOverrides>& http) {
  if (!http) return nullptr;
  Json out = Json::object();
  out["read_timeout_secs"] = http->read_timeout_secs ? Json(*http->read_timeout_secs) : Json(nullptr);
  out["connect_timeout_secs"] = http->connect_timeout_secs ? Json(*http->connect_timeout_secs) : Json(nullptr);
  out["proxy"] = service_text_or_null(http->proxy);
  out["user_agent"] = service_text_or_null(http->user_agent);
  return out;
}

Json rest_oauth_json(const std::optional<OAuthClientSpec>& oauth) {
  if (!oauth) return nullptr;
  Json out = Json::object();
  out["token_url"] = oauth->token_url;
  out["client_id"] = oauth->client_id;
  out["client_secret"] = oauth->client_secret;
  out["scope"] = service_text_or_null(oauth->scope);
  out["basic_auth"] = oauth->basic_auth;
  return out;
}

Json rest_columns_json(const PipelineNode& node) {
  if (!node.data.schema || node.data.schema->empty()) return nullptr;
  return serialize_column(*node.data.schema);
}

// The fields both branches fill the same way.
Json rest_common_settings(const ServiceNodeArgs& args) {
  const Json& props = args.props;
  Json s = Json::object();
  s["node_id"] = args.node.id;
  s["http"] = rest_transport_json(http_overrides_option(props));
  s["remote_access"] = remote_access_settings(remote_access_options(props));
  s["incremental_field"] = service_text_or_null(prop_trimmed_text(props, "incrementalField"));
  s["incremental_initial"] = json_get_string(props, "incrementalInitial").value_or("");
  s["raw_response_destination"] = prop_trimmed_text(props, "rawResponseDestination").value_or("");
  s["response_metadata"] = prop_bool(props, "responseMetadata", false);
  s["columns"] = rest_columns_json(args.node);
  return s;
}

// What the source's requests reach, declared as the settings name it: the first URL with the
// credentials its requests carry; the proxy, which sees them too when that URL is plain http;
// and the raw response destination (a folder when it ends in "/", where a file per body is
// named by its digest), with the S3 store it goes to.
void declare_rest_source_reach(const ServiceNodeArgs& args, std::string_view url, std::string_view url_property,
                               const std::string& credential) {
  const Json& props = args.props;
  declare_url_host(url, url_property, credential);
  if (std::optional<HttpOverrides> http = http_overrides_option(props); http && http->proxy) {
    const bool plain = ascii_lower(trim_view(url).substr(0, 7)) == "http://";
    declare_url_host(*http->proxy, "httpProxy", plain ? credential : std::string());
  }
  if (std::optional<std::string> raw = prop_trimmed_text(props, "rawResponseDestination"))
    declare_remote_location(*raw, remote_access_options(props), ReachAccess::Write,
                            raw->ends_with('/') ? ReachShape::Folder : ReachShape::File, "rawResponseDestination");
}

// A placeholder the executor fills at run time (a template's "{column}", the mark's
// "{incremental}") that stands before the end of the URL's host would let a row's value or a
// saved mark choose the host the credentials go to: refused, with the property named.
std::optional<std::string> rest_placeholder_in_host(std::string_view text, std::string_view placeholder) {
  const std::size_t at = text.find(placeholder);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view before = text.substr(0, at);
  const std::size_t scheme = before.find("://");
  if (scheme != std::string_view::npos && before.find_first_of("/?#", scheme + 3) != std::string_view::npos)
    return std::nullopt;
  return std::string(placeholder == "{" ? "a {column} placeholder" : "{incremental}");
}

// The response path: "responsePath", or "jsonPath" when that is absent, as a pointer in JSON
// mode; `fallback` when neither gives one.
std::string rest_response_path(const Json& props, bool json, std::string_view fallback) {
  std::optional<std::string> text = json_get_string(props, "responsePath");
  if (!text) text = json_get_string(props, "jsonPath");
  std::string path = text ? response_path_pointer(*text, json) : std::string();
  return path.empty() ? std::string(fallback) : path;
}

// src.graphql, src.linear, src.monday: one POST of the query and its variables.
Result<PlanStage> compile_graphql_source(const ServiceNodeArgs& args) {
  const Json& props = args.props;
  const std::string_view id = args.component_id;
  const std::optional<std::string> url = service_text_else(props, "url", "endpoint");
  if (!url || url->empty()) return service_refusal(args, fmt::format("{}: url required", id));
  const std::optional<std::string> query = prop_non_blank_text(props, "query");
  if (!query) return service_refusal(args, fmt::format("{}: query required", id));
  // The variables object, or the text of one the form stores; one that is neither is refused
  // rather than sent as no variables.
  auto given = prop_record_forms(props, "variables");
  if (!given) return service_refusal(args, fmt::format("{}: {}", id, given.error()));
  Json variables = *given ? std::move(**given) : Json::object();
  Json body = Json::object();
  body["query"] = *query;
  body["variables"] = std::move(variables);
  std::vector<HttpHeaderPair> headers = http_headers_option(props);
  if (auto auth = http_auth_header(props)) headers.push_back(std::move(*auth));
  const std::string_view url_property = json_get_string(props, "url") ? "url" : "endpoint";
  if (prop_trimmed_text(props, "incrementalField"))
    if (auto placeholder = rest_placeholder_in_host(*url, "{incremental}"))
      return service_refusal(args, fmt::format("{}: {} puts {} into the host of its requests; the mark may go "
                                               "into their path or query only",
                                               id, url_property, *placeholder));
  declare_rest_source_reach(args, *url, url_property, http_request_credentials(props));

  Json s = rest_common_settings(args);
  s["parent_relation"] = nullptr;
  s["url_template"] = nullptr;
  s["parent_key_column"] = nullptr;
  s["on_parent_error"] = "fail";
  s["url"] = *url;
  s["method"] = "POST";
  s["headers"] = rest_headers_json(headers);
  s["body"] = json_to_compact(body);
  s["response_path"] = rest_response_path(props, true, "/data");
  s["paging"] = Json{{"kind", "none"}};
  s["oauth"] = nullptr;
  s["max_requests"] = 1000;
  s["concurrency"] = 1;
  s["max_pages"] = 1;
  s["checkpoint"] = false;
  s["xml_response"] = false;
  return native_stage(args.common, kRestSourceKind, std::move(s));
}

// The paging of a REST-style source. An unknown word is refused with the choices: read as no
// paging it would land the first page alone, and the run would look complete.
Result<Json> rest_paging_settings(const ServiceNodeArgs& args, bool sap_v2) {
  const Json& props = args.props;
  const std::string_view id = args.component_id;
  const bool odata = id == "src.odata" || id == "src.sap";
  const std::string word =
      prop_non_empty_text(props, "paginationType").value_or(odata ? "nextUrl" : "none");
  const std::optional<std::string> cursor_path = prop_non_empty_text(props, "cursorNextPath");
  const std::optional<std::string> cursor_param = prop_non_empty_text(props, "cursorParam");
  auto cursor_or_none = [&]() -> Json {
    if (cursor_path && cursor_param)
      return Json{{"kind", "cursor"}, {"cursor_path", rest_pointer(*cursor_path)}, {"cursor_param", *cursor_param}};
    return Json{{"kind", "none"}};
  };
  if (word == "none" || word == "cursor") return cursor_or_none();
  if (word == "offset") {
    std::optional<std::string> total = prop_trimmed_text(props, "totalCountPath");
    return Json{{"kind", "offset"},
                {"offset_param", prop_non_empty_text(props, "offsetParam").value_or("offset")},
                {"total_count_path", total ? Json(rest_pointer(*total)) : Json(nullptr)},
                {"page_size", service_count(props, "pageSize", 100)}};
  }
  if (word == "page")
    return Json{{"kind", "page"},
                {"page_param", prop_non_empty_text(props, "pageParam").value_or("page")},
                {"start_page", value_as_u64(find_prop(props, "startPage")).value_or(1)}};
  if (word == "link") return Json{{"kind", "link"}};
  if (word == "nextUrl") {
    std::string path;
    if (auto given = prop_non_empty_text(props, "nextUrlPath")) path = rest_pointer(*given);
    else if (id == "src.odata") path = "/@odata.nextLink";
    else if (id == "src.sap") path = sap_v2 ? "/d/__next" : "/@odata.nextLink";
    else path = "/next";
    return Json{{"kind", "nextUrl"}, {"next_url_path", path}};
  }
  return service_refusal(
      args, fmt::format("{}: paginationType {} is not one of none, cursor, offset, page, link, nextUrl", id,
                        debug_quoted(word)));
}

// src.rest, the SaaS presets, OData, SAP OData, SOAP and SAP RFC.
Result<PlanStage> compile_rest_api_source(const ServiceNodeArgs& args) {
  const Json& props = args.props;
  const std::string_view id = args.component_id;
  const bool soap = id == "src.soap" || id == "src.sap.rfc";
  const std::optional<std::string> url_template = prop_non_blank_text(props, "urlTemplate");
  std::string url = prop_non_empty_text(props, "url").value_or(url_template.value_or(""));
  if (url.empty()) return service_refusal(args, fmt::format("{}: url or urlTemplate required", id));

  const bool sap_v2 = json_get_string(props, "odataVersion") != "v4";
  if (id == "src.sap") {
    if (url.find("$format=") == std::string::npos)
      url += std::string(url.find('?') == std::string::npos ? "?" : "&") + "$format=json";
    if (auto client = prop_non_empty_text(props, "sapClient"); client && url.find("sap-client=") == std::string::npos)
      url += std::string(url.find('?') == std::string::npos ? "?" : "&") + "sap-client=" + *client;
  }
  std::string method = soap ? "POST" : "GET";
  if (auto given = prop_non_empty_text(props, "method")) method = ascii_upper(*given);

  std::vector<HttpHeaderPair> headers = http_headers_option(props);
  if (soap) {
    if (!rest_has_header(headers, "Content-Type")) headers.emplace_back("Content-Type", "text/xml; charset=utf-8");
    if (auto action = prop_non_empty_text(props, "soapAction"); action && !rest_has_header(headers, "SOAPAction"))
      headers.emplace_back("SOAPAction", *action);
  }
  if (auto auth = http_auth_header(props)) headers.push_back(std::move(*auth));
  auto oauth = oauth_client_credentials(props, id == "src.salesforce");
  if (!oauth) return service_refusal(args, oauth.error());
  // The template's values and the mark go into a request's path or query, never its host.
  // A template, when there is one, gives every first URL (one per upstream row).
  const std::string_view url_property = url_template ? "urlTemplate" : "url";
  if (url_template) {
    if (auto placeholder = rest_placeholder_in_host(*url_template, "{"))
      return service_refusal(args, fmt::format("{}: urlTemplate puts {} into the host of its requests; a row's "
                                               "values may go into their path or query only",
                                               id, *placeholder));
  } else if (prop_trimmed_text(props, "incrementalField")) {
    if (auto placeholder = rest_placeholder_in_host(url, "{incremental}"))
      return service_refusal(args, fmt::format("{}: url puts {} into the host of its requests; the mark may go "
                                               "into their path or query only",
                                               id, *placeholder));
  }
  // With OAuth, the token bought with the client secret goes to every request.
  declare_rest_source_reach(args, url_template ? *url_template : url, url_property,
                            credential_names({http_request_credentials(props), *oauth ? "clientSecret" : ""}));

  const bool xml = soap || json_get_string(props, "responseFormat") == "xml";
  if (auto format = json_get_string(props, "responseFormat"); format && *format != "xml" && *format != "json")
    return service_refusal(args,
                           fmt::format("{}: responseFormat {} is not one of json, xml", id, debug_quoted(*format)));
  std::string_view default_path;
  if (id == "src.odata") default_path = "/value";
  else if (id == "src.sap") default_path = sap_v2 ? "/d/results" : "/value";
  TRY_ASSIGN(Json paging, rest_paging_settings(args, sap_v2));

  const std::string on_error = prop_trimmed_text(props, "onParentError").value_or("fail");
  if (on_error != "fail" && on_error != "skip" && on_error != "reject")
    return service_refusal(
        args, fmt::format("{}: onParentError {} is not one of fail, skip, reject", id, debug_quoted(on_error)));

  Json s = rest_common_settings(args);
  s["parent_relation"] = url_template ? service_text_or_null(main_input_relation(args.inputs)) : Json(nullptr);
  s["url_template"] = service_text_or_null(url_template);
  s["parent_key_column"] = service_text_or_null(prop_non_empty_text(props, "parentKeyColumn"));
  s["on_parent_error"] = on_error;
  s["url"] = url;
  s["method"] = method;
  s["headers"] = rest_headers_json(headers);
  s["body"] = service_text_or_null(prop_non_empty_text(props, "body"));
  s["response_path"] = rest_response_path(props, !xml, default_path);
  s["paging"] = std::move(paging);
  s["oauth"] = rest_oauth_json(*oauth);
  s["max_requests"] = service_count(props, "maxRequests", 1000);
  s["concurrency"] = std::clamp<std::uint64_t>(value_as_u64(find_prop(props, "concurrency")).value_or(1), 1, 64);
  s["max_pages"] = service_count(props, "maxPages", 100);
  s["checkpoint"] = prop_bool(props, "checkpoint", false);
  s["xml_response"] = xml;
  PlanStage stage = native_stage(args.common, kRestSourceKind, std::move(s));
  if (url_template) stage.input_relation = main_input_relation(args.inputs);
  return stage;
}

}  // namespace

Result<PlanStage> compile_rest_style_source(const ServiceNodeArgs& args) {
  return is_graphql_source(args.component_id) ? compile_graphql_source(args) : compile_rest_api_source(args);
}

}  // namespace sorbel
