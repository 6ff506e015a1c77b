#include "engine/context/aws/json_request.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "engine/base/json/text.h"
#include "engine/base/sha256.h"
#include "engine/base/utf8.h"
#include "engine/context/http/agent.h"
#include "engine/context/service_endpoint.h"

namespace sorbel {

namespace {

const std::string* aws_json_session_token(const AwsJsonCredentials& credentials) {
  return credentials.session_token && !credentials.session_token->empty() ? &*credentials.session_token : nullptr;
}

Sigv4Signature aws_json_signature(std::chrono::system_clock::time_point now, std::string_view host,
                                  std::string_view service, std::string_view target, std::string_view body,
                                  const AwsJsonCredentials& credentials) {
  HeaderList headers;
  headers.emplace_back("content-type", std::string(kAwsJsonContentType));
  headers.emplace_back("host", std::string(host));
  headers.emplace_back("x-amz-date", sigv4_date_time(now));
  headers.emplace_back("x-amz-target", std::string(target));
  if (const std::string* token = aws_json_session_token(credentials))
    headers.emplace_back("x-amz-security-token", *token);
  const Sigv4Key key{credentials.access_key_id, credentials.secret_access_key, credentials.region, service};
  return sigv4_authorization(now, key, "POST", "/", "", sha256_hex(body), headers);
}

}  // namespace

std::string dynamodb_signed_request(std::chrono::system_clock::time_point now, std::string_view host,
                                    std::string_view service, std::string_view target, std::string_view body,
                                    const AwsJsonCredentials& credentials) {
  return aws_json_signature(now, host, service, target, body, credentials).authorization;
}

HeaderList aws_json_headers(std::chrono::system_clock::time_point now, std::string_view host,
                            std::string_view service, std::string_view target, std::string_view body,
                            const AwsJsonCredentials& credentials) {
  HeaderList out;
  out.emplace_back("Content-Type", std::string(kAwsJsonContentType));
  out.emplace_back("X-Amz-Date", sigv4_date_time(now));
  out.emplace_back("X-Amz-Target", std::string(target));
  out.emplace_back("Authorization", dynamodb_signed_request(now, host, service, target, body, credentials));
  if (const std::string* token = aws_json_session_token(credentials))
    out.emplace_back("X-Amz-Security-Token", *token);
  return out;
}

Result<JsonValue> aws_json_call(const AwsJsonEndpoint& endpoint, const AwsJsonCredentials& credentials,
                                std::string_view service, std::string_view target, std::string_view body,
                                AwsJsonStatusText status_text, const std::atomic<bool>* stop) {
  // One reading of the clock per request: a long paging loop never reuses an expired signature.
  const auto now = std::chrono::system_clock::now();

  HttpRequest http;
  http.method = "POST";
  http.url = endpoint.url;
  http.headers = aws_json_headers(now, endpoint.host, service, target, body, credentials);
  http.body = body;
  // A signed request is bound to the host it was signed for.
  http.follow_redirects = false;
  http.stop = stop;
  std::string answer;
  bool too_big = false;
  http.body_sink = [&](std::string_view piece) {
    if (answer.size() + piece.size() > kAwsJsonMaxAnswerBytes) {
      too_big = true;
      return false;
    }
    answer.append(piece);
    return true;
  };

  auto status_prefix = [&](long status) {
    return status_text == AwsJsonStatusText::WithTarget ? fmt::format("{} HTTP {} {}", service, status, target)
                                                        : fmt::format("{} HTTP {}", service, status);
  };
  auto response = http_agent().send(http);
  if (too_big)
    return query_error(fmt::format("{} transport: the {} answer is larger than {} bytes", service, target,
                                   kAwsJsonMaxAnswerBytes));
  if (!response) {
    if (response.error().kind == HttpTransportError::Kind::Stopped) return cancelled_error();
    return query_error(fmt::format("{} transport: {}", service, response.error().message));
  }
  if (response->status >= 400) {
    const std::string text = utf8_lossy(response->body);
    return query_error(fmt::format("{}: {}", status_prefix(response->status), utf8_prefix(text, 300)));
  }
  if (response->status >= 300)
    return query_error(fmt::format("{}: the service answered with a redirect, which a signed request does not "
                                   "follow",
                                   status_prefix(response->status)));
  auto parsed = parse_json_text(answer);
  if (!parsed) return query_error(fmt::format("{} parse: {}", service, parsed.error()));
  return JsonValue(std::move(*parsed));
}

Result<JsonValue> kinesis_sign_request(const AwsJsonEndpoint& endpoint, const AwsJsonCredentials& credentials,
                                       std::string_view target, const Json& request,
                                       const std::atomic<bool>* stop) {
  const std::string body = json_to_compact(request);
  return aws_json_call(endpoint, credentials, "kinesis", target, body, AwsJsonStatusText::WithTarget, stop);
}

bool aws_region_name(std::string_view region) {
  if (region.empty() || region.size() > 64) return false;
  return std::all_of(region.begin(), region.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

Result<AwsJsonEndpoint> aws_json_endpoint(std::string_view component, std::string_view region,
                                          const std::optional<std::string>& override_url,
                                          std::string_view default_url, std::string_view setting) {
  if (!aws_region_name(region))
    return config_error(fmt::format(
        "{}: region \"{}\" is not a region name (lower-case letters, digits and \"-\", such as us-east-1)", component,
        utf8_lossy(utf8_prefix(region, 64))));
  const std::string url = regional_endpoint_text(region, override_url, default_url);
  TRY_ASSIGN(const ServiceEndpoint endpoint, parse_service_endpoint(url, setting));
  return AwsJsonEndpoint{endpoint.host, endpoint.base_url + "/"};
}

}  // namespace sorbel
