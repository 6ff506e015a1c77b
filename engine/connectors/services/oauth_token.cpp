#include "engine/connectors/services/oauth_token.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/base64_text.h"
#include "engine/base/json/text.h"
#include "engine/base/url/percent_encoding.h"
#include "engine/connectors/services/service_http.h"
#include "engine/context/http/agent.h"

namespace sorbel {

namespace {

constexpr ServiceHttpWords kOAuthHttpWords{"OAuth: token endpoint transport to {}: {}",
                                           "OAuth: token endpoint HTTP {} from {}: {}", 300, "{}"};
constexpr std::size_t kOAuthQuotedChars = 200;

void oauth_form_field(std::string& body, std::string_view name, std::string_view value) {
  if (!body.empty()) body += '&';
  body += form_urlencode(name);
  body += '=';
  body += form_urlencode(value);
}

// The answer as it may be quoted: an endpoint that names its token otherwise ("accessToken",
// "token") must not see it copied into a message, so every member whose name looks like a
// credential has its value replaced.
Json oauth_masked_answer(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(oauth_masked_answer(item));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (auto it = value.begin(); it != value.end(); ++it)
    out[it.key()] = is_credential_header(it.key()) && !it.value().is_null() ? Json("***") : oauth_masked_answer(it.value());
  return out;
}

}  // namespace

Result<OAuthToken> fetch_oauth_client_token(const OAuthClientSpec& spec) {
  std::string_view url = spec.token_url;
  while (url.ends_with('/')) url.remove_suffix(1);

  std::string form;
  oauth_form_field(form, "grant_type", "client_credentials");
  HttpRequest request;
  request.method = "POST";
  request.url = std::string(url);
  request.headers.emplace_back("Accept", "application/json");
  if (spec.basic_auth) {
    request.headers.emplace_back("Authorization",
                                 "Basic " + encode_base64(spec.client_id + ":" + spec.client_secret));
  } else {
    oauth_form_field(form, "client_id", spec.client_id);
    oauth_form_field(form, "client_secret", spec.client_secret);
  }
  if (spec.scope) oauth_form_field(form, "scope", *spec.scope);
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = form;

  TRY_ASSIGN(const HttpResponse answer, send_service_request(http_agent(), request, kOAuthHttpWords));
  const std::string quoted = service_body_prefix(answer.body, kOAuthQuotedChars);
  auto parsed = parse_json_text(answer.body);
  if (!parsed)
    return query_error(fmt::format("OAuth: token endpoint returned non-JSON ({}): {}", parsed.error(), quoted));
  const Json& body = *parsed;
  const auto token = body.is_object() ? body.find("access_token") : body.end();
  if (!body.is_object() || token == body.end() || !token->is_string() ||
      token->get_ref<const std::string&>().empty())
    return query_error(fmt::format("OAuth: token endpoint response missing access_token: {}",
                                   service_body_prefix(json_to_compact(oauth_masked_answer(body)), kOAuthQuotedChars)));
  OAuthToken out;
  out.access_token = token->get<std::string>();
  if (auto instance = body.find("instance_url"); instance != body.end() && instance->is_string()) {
    std::string text = instance->get<std::string>();
    while (text.ends_with('/')) text.pop_back();
    out.instance_url = std::move(text);
  }
  return out;
}

}  // namespace sorbel
